/*
 * Tests where the program finds its folders (its own, settings, state data, private folders), how
 * far it raises the descriptor limit, and its tick counts, real and faked. Cases that need a
 * read-only folder or another file system run their probe in a forked child with a mount namespace
 * of its own. The child returns one string through a pipe, which the test splits into parts. Those
 * cases skip when the namespace cannot be made. Other cases set environment variables in the test
 * process itself and unset them afterwards.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/probe_peers.h"
#include "support/temp_dir.h"

namespace dudivizo::platform {
namespace {

TEST(RunDirectory, IsTheExecutablesFolderWithTrailingSlash) {
  std::string dir = RunDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // The test binary is named platform_tests, so the executable's folder must hold it.
  EXPECT_TRUE(std::filesystem::exists(dir + "platform_tests"));
}

// Runs `probe` in a child process with a mount namespace of its own, in
// which `folder` (when not empty) is a fresh tmpfs, read-only when asked:
// another file system, where writing fails even for root when read-only.
// What the probe returned, or nothing when the child could not make its own
// mount namespace.
std::optional<std::string> InOwnMounts(const std::string& folder, bool readOnly,
                                       const std::function<std::string()>& probe) {
  // The pipe carries the probe's text from the child; the parent reads until end of file, which
  // comes once the child exits.
  int pipe[2];
  if (::pipe(pipe) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    // A failure at any step exits with 1, which the parent turns into std::nullopt.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (!folder.empty() &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, nullptr) != 0))
      ::_exit(1);
    // The probe runs in the child, so its setenv calls never reach the test process, and files on
    // the tmpfs vanish with the child's namespace.
    const std::string out = probe();
    ::_exit(::write(pipe[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[256];
  // If fork failed, the write end is already closed here, so this loop ends at once.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  // The exit status is 0 only when the whole string was written, so a short write also gives
  // nothing.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> InReadOnly(const std::string& folder,
                                      const std::function<std::string()>& probe) {
  return InOwnMounts(folder, true, probe);
}

TEST(SettingsDirectory, IsTheProgramsFolderWhileItIsWritable) {
  testing::TempDir dir;
  // A writable folder comes back unchanged, trailing slash included.
  EXPECT_EQ(SettingsDirectory(dir.path()), dir.path());
}

TEST(SettingsDirectory, IsTheUsersConfigurationFolderWhenTheProgramsIsReadOnly) {
  testing::TempDir program;
  testing::TempDir home;
  // The probe asks twice: first with XDG_CONFIG_HOME set, then with only HOME, which should give
  // HOME/.config.
  std::optional<std::string> found = InReadOnly(program.path(), [&] {
    ::setenv("XDG_CONFIG_HOME", home.File("xdg").c_str(), 1);
    // The TempDir path ends in '/', so the substr below drops it and HOME looks as it usually
    // does.
    std::string xdg = SettingsDirectory(program.path());
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.path().substr(0, home.path().size() - 1).c_str(), 1);
    return xdg + "\n" + SettingsDirectory(program.path());
  });
  if (!found) GTEST_SKIP() << "no private mount namespace here (it needs CAP_SYS_ADMIN)";
  // Each answer gets a dudivizo subfolder and a trailing slash.
  EXPECT_EQ(*found, home.File("xdg/dudivizo/") + "\n" + home.File(".config/dudivizo/"));
  EXPECT_TRUE(std::filesystem::is_directory(home.File("xdg/dudivizo")));
  EXPECT_TRUE(std::filesystem::is_directory(home.File(".config/dudivizo")));
}

// A folder's entries as "name mode bytes" lines (links as "name -> target"),
// or "absent".
std::string Describe(const std::string& folder) {
  // An existing but empty folder gives "", not "absent", so the two stay distinct.
  if (!std::filesystem::is_directory(folder)) return "absent";
  std::set<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Links are shown by their target and not followed, so a moved link must stay a link.
    if (entry.is_symlink()) {
      lines.insert(name + " -> " + std::filesystem::read_symlink(entry.path()).string());
      continue;
    }
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    std::ifstream in(entry.path(), std::ios::binary);
    lines.insert(name + " " + std::to_string(st.st_mode & 0777) + " " +
                 std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void Put(const std::string& path, const std::string& bytes, mode_t mode) {
  // chmod runs after the stream has closed, so the mode is set whatever the umask gave at
  // creation.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// The account's files are the user's state: they live in the state folder,
// and what earlier versions kept in the cache folder (which cleaners empty)
// is moved there at the first start, whole or not at all.
TEST(DataDirectory, MovesTheEarlierCacheFolderIntoTheStateFolderWholeOrNotAtAll) {
  static constexpr char kList[] = "[{\"i\":\"\xb1\xb1\xbe\xa9\"}]\0\r\n";
  // sizeof - 1 drops only the literal's closing NUL; the NUL inside, and the CR LF after it, stay
  // in the data.
  const std::string list(kList, sizeof kList - 1);  // the NUL inside too
  enum class Mount { None, CacheElsewhere, StateReadOnly };
  struct Case {
    const char* name;
    Mount mount;
    bool viaHome;           // no XDG variables: ~/.cache and ~/.local/state
    bool stateHasSettings;  // the state folder has its own pz.ini already
    bool moved;
  };
  const Case cases[] = {
      {"same file system", Mount::None, false, false, true},
      {"through HOME", Mount::None, true, false, true},
      {"cache on another file system", Mount::CacheElsewhere, false, false, true},
      {"a name the state folder has stays", Mount::None, false, true, true},
      {"state folder read-only", Mount::StateReadOnly, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // viaHome tests the fallback layout under HOME instead of the XDG variables.
    const std::string cacheBase = home.File(c.viaHome ? ".cache" : "cache");
    const std::string stateBase = home.File(c.viaHome ? ".local/state" : "state");
    std::filesystem::create_directories(cacheBase);
    // The state folder exists beforehand, so the move goes into an existing folder, which a
    // read-only mount can then cover.
    std::filesystem::create_directories(stateBase + "/dudivizo");
    const std::string earlier = cacheBase + "/dudivizo/";
    const std::string state = stateBase + "/dudivizo/";
    // CacheElsewhere puts the cache base on its own tmpfs, so a plain rename cannot carry files to
    // the state folder; StateReadOnly makes the destination read-only.
    const std::string mountPoint = c.mount == Mount::CacheElsewhere  ? cacheBase
                                   : c.mount == Mount::StateReadOnly ? state
                                                                     : "";
    const std::optional<std::string> found =
        InOwnMounts(mountPoint, c.mount == Mount::StateReadOnly, [&] {
          ::mkdir(earlier.c_str(), 0700);
          Put(earlier + "demo_JieDianLieBiao.BIN", list, 0600);
          Put(earlier + "demo_DangQian.bin", "{\"msg\":1}", 0644);
          Put(earlier + "pz.ini", "[a]\r\nb=1\r\n", 0600);
          ::symlink("demo_DangQian.bin", (earlier + "link").c_str());
          if (c.stateHasSettings) Put(state + "pz.ini", "[a]\r\nb=2\r\n", 0600);
          // The snapshot is taken inside the child, because after it exits the tmpfs contents are
          // gone.
          const std::string before = Describe(earlier) + "|" + Describe(state);
          if (c.viaHome) {
            ::unsetenv("XDG_CACHE_HOME");
            ::unsetenv("XDG_STATE_HOME");
            ::setenv("HOME", home.path().substr(0, home.path().size() - 1).c_str(), 1);
          } else {
            ::setenv("XDG_CACHE_HOME", cacheBase.c_str(), 1);
            ::setenv("XDG_STATE_HOME", stateBase.c_str(), 1);
          }
          const std::string used = DataDirectory();
          return before + "|" + used + "|" + Describe(earlier) + "|" + Describe(state);
        });
    if (!found) {
      GTEST_SKIP() << "no private mount namespace here (it needs CAP_SYS_ADMIN)";
    }
    // found is "earlier|state|used|earlier|state", before then after; the second part, the state
    // folder before, is skipped here.
    const size_t at = found->find('|');
    const std::string earlierBefore = found->substr(0, at);
    const std::string rest = found->substr(found->find('|', at + 1) + 1);
    const std::string used = rest.substr(0, rest.find('|'));
    const std::string after = rest.substr(rest.find('|') + 1);
    const std::string earlierAfter = after.substr(0, after.find('|'));
    const std::string stateAfter = after.substr(after.find('|') + 1);
    if (!c.moved) {
      EXPECT_EQ(used, earlier);  // this run keeps using the files where they are
      EXPECT_EQ(earlierAfter, earlierBefore);
      // The read-only state folder is shown as the empty tmpfs, "" and not "absent".
      EXPECT_EQ(stateAfter, "");
      continue;
    }
    EXPECT_EQ(used, state);
    if (c.stateHasSettings) {
      // The pz.ini that the state folder already had wins; the earlier one stays behind with mode
      // 0600 (384).
      EXPECT_EQ(earlierAfter, "pz.ini 384 [a]\r\nb=1\r\n\n");
      EXPECT_EQ(stateAfter,
                "demo_DangQian.bin 420 {\"msg\":1}\n"
                "demo_JieDianLieBiao.BIN 384 " +
                    list +
                    "\n"
                    "link -> demo_DangQian.bin\n"
                    "pz.ini 384 [a]\r\nb=2\r\n\n");
    } else {
      // After a whole move, the earlier folder itself is gone.
      EXPECT_EQ(earlierAfter, "absent");
      EXPECT_EQ(stateAfter, earlierBefore);  // the same names, bytes and modes
    }
  }
}

TEST(DataDirectory, MakesTheStateFolderPrivate) {
  testing::TempDir home;
  ::setenv("XDG_STATE_HOME", home.File("a/b").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", home.File("cache").c_str(), 1);
  EXPECT_EQ(DataDirectory(), home.File("a/b/dudivizo/"));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  // Every level the call created, not only the last one, must be 0700.
  for (const char* level : {"a", "a/b", "a/b/dudivizo"}) {
    struct stat st {};
    ASSERT_EQ(::stat(home.File(level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
}

// A folder in a shared place (such as /tmp) that someone else made first,
// open to all, or that is a link, is never taken as this user's: a private
// one is made beside it instead.
TEST(OwnPrivateFolder, TakesOnlyAFolderNoOneElseCanEnter) {
  testing::TempDir dir;
  const std::string ours = dir.File("ours");
  // The first call creates the folder; the second finds it and returns the same path.
  EXPECT_EQ(OwnPrivateFolder(ours), ours);  // made
  EXPECT_EQ(OwnPrivateFolder(ours), ours);  // found
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> prepare;
  };
  const Case cases[] = {
      {"open to all",
       [](const std::string& f) {
         // chmod follows mkdir because the umask may have cut the mode given to mkdir.
         return ::mkdir(f.c_str(), 0777) == 0 && ::chmod(f.c_str(), 0777) == 0;
       }},
      {"another user's",
       [](const std::string& f) {
         // 65534 is only another user id; chown to it needs root, and without root the case is
         // reported as a failure.
         return ::mkdir(f.c_str(), 0700) == 0 && ::chown(f.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a private folder of ours",
       [&](const std::string& f) { return ::symlink(ours.c_str(), f.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    // &c - cases is the case's index (0, 1, 2), so each case gets its own name.
    const std::string hostile = dir.File(std::string("hostile-") + std::to_string(&c - cases));
    if (!c.prepare(hostile)) {
      ADD_FAILURE() << c.name << ": could not be made (the test needs root for chown)";
      continue;
    }
    const std::string got = OwnPrivateFolder(hostile);
    EXPECT_NE(got, hostile) << c.name;
    // The replacement is made beside the refused path, under a name that begins with it plus "-".
    ASSERT_TRUE(got.starts_with(hostile + "-")) << c.name << ": " << got;
    struct stat st {};
    // lstat does not follow a link, so a link returned in the folder's place fails S_ISDIR.
    ASSERT_EQ(::lstat(got.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::getuid()) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(RaiseDescriptorLimit, SetsTheSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  // The hard limit must exceed 64, or lowering the soft limit to 64 would leave nothing to raise.
  if (hard <= 64) GTEST_SKIP() << "the hard limit is " << hard;
  testing::DescriptorLimit low(64);  // the test's own limit comes back after it
  ASSERT_TRUE(low.ok());
  EXPECT_TRUE(RaiseDescriptorLimit());
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
  // With soft equal to hard, the call reports false.
  EXPECT_FALSE(RaiseDescriptorLimit());  // nothing left to raise
}

TEST(Clock, RealTickCountAdvancesNoFasterThanTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = TickCount64();
  uint64_t after = before;
  while (after - before < 15) after = TickCount64();  // it does advance
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // The +1 allows for the two clocks rounding to milliseconds at different moments.
  EXPECT_LE(static_cast<int64_t>(after - before), steady + 1);  // in milliseconds
}

TEST(Clock, FakeClockDrivesTheTickCountAndWraps) {
  {
    // The fake clock starts 10 below 2^32: the 32-bit count reads 0xFFFFFFF6, and after 15 more
    // the 64-bit count is 2^32+5, whose low 32 bits are 5.
    FakeClock clock((uint64_t{1} << 32) - 10);
    EXPECT_EQ(TickCount(), 0xFFFFFFF6u);
    clock.Advance(15);
    EXPECT_EQ(TickCount(), 5u);  // the 32-bit count wraps
    EXPECT_EQ(TickCount64(), (uint64_t{1} << 32) + 5);
  }
  // Leaving the scope destroys the FakeClock, so the real clock drives the counts again.
  EXPECT_NE(TickCount64(), (uint64_t{1} << 32) + 5);  // back to the system clock
}

}  // namespace
}  // namespace dudivizo::platform
