// The Debian package as built: what it holds, what it needs, what lintian
// says of it, and its program started from a folder it may not write to, as
// an installed one is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo {
namespace {

namespace fs = std::filesystem;

// The one package in the folder the build puts it in; empty when none.
std::string BuiltPackage() {
  for (const auto& entry : fs::directory_iterator(DUDIVIZO_DEB_FOLDER)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("dudivizo_") && name.ends_with(".deb")) return entry.path().string();
  }
  return "";
}

struct Output {
  int status = -1;
  std::string text;  // standard output and error
};

// Runs a shell command line (its words need no quoting here).
Output Shell(const std::string& command) {
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = BuiltPackage();
    ASSERT_FALSE(deb_.empty()) << "no dudivizo_*.deb in " << DUDIVIZO_DEB_FOLDER;
  }
  std::string deb_;
};

TEST_F(Package, HoldsTheProgramItsMenuEntryIconsAndDocuments) {
  const Output list = Shell("dpkg-deb -c " + deb_);
  ASSERT_EQ(list.status, 0) << list.text;
  std::vector<std::string> expected = {
      "./usr/lib/dudivizo/dudivizo",
      "./usr/lib/dudivizo/service.ini",
      "./usr/bin/dudivizo -> ../lib/dudivizo/dudivizo",
      "./usr/share/applications/dudivizo.desktop",
      "./usr/share/doc/dudivizo/copyright",
      "./usr/share/doc/dudivizo/changelog.gz",
  };
  for (int size : {16, 32, 48, 64, 128, 256}) {
    const std::string n = std::to_string(size);
    expected.push_back("./usr/share/icons/hicolor/" + n + "x" + n + "/apps/dudivizo.png");
  }
  if (DUDIVIZO_DEB_HAS_VPN) expected.push_back("./usr/lib/dudivizo/vpn.so");
  for (const std::string& path : expected) EXPECT_TRUE(Holds(list.text, " " + path + "\n")) << path;
  // Stripped: no symbol table, no debugging sections.
  testing::TempDir dir;
  ASSERT_EQ(Shell("dpkg-deb -x " + deb_ + " " + dir.path()).status, 0);
  const Output sections = Shell("readelf -S " + dir.File("usr/lib/dudivizo/dudivizo"));
  ASSERT_EQ(sections.status, 0) << sections.text;
  EXPECT_FALSE(Holds(sections.text, ".symtab"));
  EXPECT_FALSE(Holds(sections.text, ".debug_"));
  EXPECT_TRUE(dir.Read("usr/lib/dudivizo/service.ini").starts_with("[service]\r\nhost="));
  if (Shell("command -v desktop-file-validate").status == 0) {
    const Output entry =
        Shell("desktop-file-validate " + dir.File("usr/share/applications/dudivizo.desktop"));
    EXPECT_EQ(entry.status, 0) << entry.text;
    EXPECT_EQ(entry.text, "");
  }
}

TEST_F(Package, DependsOnWhatItsBinariesLinkAndAChineseFontAndRecommendsTheDialers) {
  const Output depends = Shell("dpkg-deb -f " + deb_ + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.text;
  EXPECT_TRUE(Holds(depends.text, "fonts-noto-cjk | fonts-wqy-microhei")) << depends.text;
  for (const char* library :
       {"libqt6widgets6", "libcurl4", "libc-ares2", "libpng16-16", "libjpeg62-turbo"})
    EXPECT_TRUE(Holds(depends.text, library)) << library << " in " << depends.text;
  if (DUDIVIZO_DEB_HAS_VPN) {
    EXPECT_TRUE(Holds(depends.text, "libnm0")) << depends.text;
  }
  const std::string recommends = Shell("dpkg-deb -f " + deb_ + " Recommends").text;
  for (const char* dialer :
       {"network-manager,", "network-manager-pptp", "network-manager-l2tp", "network-manager-sstp"})
    EXPECT_TRUE(Holds(recommends, dialer)) << dialer << " in " << recommends;
  EXPECT_EQ(Shell("dpkg-deb -f " + deb_ + " Section").text, "net\n");
}

TEST_F(Package, LintianFindsNoError) {
  if (Shell("command -v lintian").status != 0) GTEST_SKIP() << "lintian is not installed";
  const Output report = Shell("lintian --fail-on error " + deb_);
  EXPECT_EQ(report.status, 0) << report.text;
  EXPECT_FALSE(Holds("\n" + report.text, "\nE: ")) << report.text;
}

// Starts `program` with `env` in a mount namespace of its own in which
// `folder` is read-only, as /usr is for an installed program's users. The
// process id; 0 when the namespace could not be made (`why` says so).
pid_t StartReadOnly(const std::string& folder, const std::string& program,
                    std::vector<std::string> env, std::string& why) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The child reports a failed step here; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* folderPath = folder.c_str();
    const char* step = nullptr;
    if (::unshare(CLONE_NEWNS) != 0) {
      step = "unshare";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      step = "private /";
    } else if (::mount(folderPath, folderPath, nullptr, MS_BIND, nullptr) != 0) {
      step = "bind";
    } else if (::mount(nullptr, folderPath, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
               0) {
      step = "read-only";
    } else {
      ::execve(program.c_str(), argv, envp.data());
      step = "exec";
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], step, std::strlen(step));
    ::_exit(127);
  }
  ::close(report[1]);
  char failed[32] = {};
  const ssize_t n = pid > 0 ? ::read(report[0], failed, sizeof failed - 1) : -1;
  ::close(report[0]);
  if (n == 0) return pid;
  why = pid > 0 ? failed : "fork";
  if (pid > 0) testing::WaitForExit(pid, std::chrono::seconds(5));
  return 0;
}

TEST_F(Package, ProgramFromAReadOnlyFolderKeepsItsSettingsInTheConfigurationFolder) {
  testing::TempDir dir;
  const std::string root = dir.File("root");
  const Output extract = Shell("dpkg-deb -x " + deb_ + " " + root);
  ASSERT_EQ(extract.status, 0) << extract.text;
  for (const char* sub : {"home", "config", "state", "run"}) fs::create_directory(dir.File(sub));
  fs::permissions(dir.File("run"), fs::perms::owner_all);

  std::string why;
  const pid_t pid =
      StartReadOnly(root, root + "/usr/bin/dudivizo",
                    {"QT_QPA_PLATFORM=offscreen", "HOME=" + dir.File("home"),
                     "XDG_CONFIG_HOME=" + dir.File("config"), "XDG_STATE_HOME=" + dir.File("state"),
                     "XDG_RUNTIME_DIR=" + dir.File("run"), "PATH=/usr/bin:/bin"},
                    why);
  if (pid == 0 && why == "unshare") GTEST_SKIP() << "no private mount namespace here";
  ASSERT_GT(pid, 0) << why;
  // The instance socket comes up just before the sign-in window opens.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& entry : fs::directory_iterator(dir.File("run")))
      if (entry.path().extension() == ".sock") return true;
    return false;
  })) << "the program did not start";
  // Closing the sign-in window writes APP.INI.
  EXPECT_EQ(testing::Terminate(pid), 0);
  EXPECT_TRUE(fs::exists(dir.File("config/dudivizo/APP.INI")));
  EXPECT_FALSE(fs::exists(root + "/usr/lib/dudivizo/APP.INI"));
}

}  // namespace
}  // namespace dudivizo
