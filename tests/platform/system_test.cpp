#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace dudivizo::platform {
namespace {

TEST(RunDirectory, IsTheExecutablesFolderWithTrailingSlash) {
  std::string dir = RunDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(dir + "platform_tests"));
}

// Runs `probe` in a child process in which `folder` is a read-only file
// system, where writing fails even for root; what it returned, or nothing
// when the child could not make its own mount namespace.
std::optional<std::string> InReadOnly(const std::string& folder,
                                      const std::function<std::string()>& probe) {
  int pipe[2];
  if (::pipe(pipe) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
      ::_exit(1);
    const std::string out = probe();
    ::_exit(::write(pipe[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

TEST(SettingsDirectory, IsTheProgramsFolderWhileItIsWritable) {
  testing::TempDir dir;
  EXPECT_EQ(SettingsDirectory(dir.path()), dir.path());
}

TEST(SettingsDirectory, IsTheUsersConfigurationFolderWhenTheProgramsIsReadOnly) {
  testing::TempDir program;
  testing::TempDir home;
  std::optional<std::string> found = InReadOnly(program.path(), [&] {
    ::setenv("XDG_CONFIG_HOME", home.File("xdg").c_str(), 1);
    std::string xdg = SettingsDirectory(program.path());
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.path().substr(0, home.path().size() - 1).c_str(), 1);
    return xdg + "\n" + SettingsDirectory(program.path());
  });
  if (!found) GTEST_SKIP() << "no private mount namespace here (it needs CAP_SYS_ADMIN)";
  EXPECT_EQ(*found, home.File("xdg/dudivizo/") + "\n" + home.File(".config/dudivizo/"));
  EXPECT_TRUE(std::filesystem::is_directory(home.File("xdg/dudivizo")));
  EXPECT_TRUE(std::filesystem::is_directory(home.File(".config/dudivizo")));
}

// A folder in a shared place (such as /tmp) that someone else made first,
// open to all, or that is a link, is never taken as this user's: a private
// one is made beside it instead.
TEST(OwnPrivateFolder, TakesOnlyAFolderNoOneElseCanEnter) {
  testing::TempDir dir;
  const std::string ours = dir.File("ours");
  EXPECT_EQ(OwnPrivateFolder(ours), ours);  // made
  EXPECT_EQ(OwnPrivateFolder(ours), ours);  // found
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> prepare;
  };
  const Case cases[] = {
      {"open to all",
       [](const std::string& f) {
         return ::mkdir(f.c_str(), 0777) == 0 && ::chmod(f.c_str(), 0777) == 0;
       }},
      {"another user's",
       [](const std::string& f) {
         return ::mkdir(f.c_str(), 0700) == 0 && ::chown(f.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a private folder of ours",
       [&](const std::string& f) { return ::symlink(ours.c_str(), f.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    const std::string hostile = dir.File(std::string("hostile-") + std::to_string(&c - cases));
    if (!c.prepare(hostile)) {
      ADD_FAILURE() << c.name << ": could not be made (the test needs root for chown)";
      continue;
    }
    const std::string got = OwnPrivateFolder(hostile);
    EXPECT_NE(got, hostile) << c.name;
    ASSERT_TRUE(got.starts_with(hostile + "-")) << c.name << ": " << got;
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::getuid()) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(Clock, RealTickCountAdvancesNoFasterThanTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = TickCount64();
  uint64_t after = before;
  while (after - before < 15) after = TickCount64();  // it does advance
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_LE(static_cast<int64_t>(after - before), steady + 1);  // in milliseconds
}

TEST(Clock, FakeClockDrivesTheTickCountAndWraps) {
  {
    FakeClock clock((uint64_t{1} << 32) - 10);
    EXPECT_EQ(TickCount(), 0xFFFFFFF6u);
    clock.Advance(15);
    EXPECT_EQ(TickCount(), 5u);  // the 32-bit count wraps
    EXPECT_EQ(TickCount64(), (uint64_t{1} << 32) + 5);
  }
  EXPECT_NE(TickCount64(), (uint64_t{1} << 32) + 5);  // back to the system clock
}

}  // namespace
}  // namespace dudivizo::platform
