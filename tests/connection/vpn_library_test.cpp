// vpn.so loaded for real: the arguments as they cross the library's
// interface, and libraries that are missing or lack an export.

#include "connection/vpn_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

namespace dudivizo::connection {
namespace {

TEST(SharedVpnLibrary, HandsTheLibraryTheThirteenArgumentsAndItsReports) {
  std::vector<std::pair<std::string, int>> reports;
  std::mutex mutex;
  // Reports are guarded by `mutex`, and the test reads them only after Disconnect.
  const uint64_t sink = StatusChannel::Connect([&](std::string message, int code) {
    std::lock_guard<std::mutex> hold(mutex);
    reports.emplace_back(std::move(message), code);
  });
  ::setenv("TMPDIR", "/var/tmp/", 1);
  // SharedVpnLibrary is expected to build its work file path from TMPDIR, so TMPDIR must be set
  // before the dial.
  SharedVpnLibrary library(DUDIVIZO_PROBE_VPN);
  EXPECT_FALSE(library.Used());
  DialRequest request{ServerFor("gd.vpn", 5), "张三", "a&b=c", 5, WorkFilePath()};
  EXPECT_EQ(library.Dial(request), 7);
  EXPECT_TRUE(library.Used());
  EXPECT_EQ(library.Ip(), "");  // the library answered with a null pointer
  EXPECT_EQ(library.HangUp(), 1);

  // RTLD_NOLOAD returns a handle only to a library that is already loaded. This reaches the copy
  // `library` opened, with its recorded call, and dlclose only drops this extra reference.
  void* probe = ::dlopen(DUDIVIZO_PROBE_VPN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(probe, nullptr);
  auto lastCall = reinterpret_cast<const char* (*)()>(::dlsym(probe, "Probe_LastCall"));
  ASSERT_NE(lastCall, nullptr);
  // The probe joins all thirteen arguments with "|" and shows null pointers as "(null)".
  EXPECT_EQ(std::string(lastCall()),
            "VPN|gd.vpn:4433|张三|a&b=c|||1|5|1|0|"
            "/var/tmp/ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG|(null)|callback");
  ::dlclose(probe);
  StatusChannel::Disconnect(sink);
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, int>>{{"probe dialling", 1}}));
  ::unsetenv("TMPDIR");
  // With TMPDIR unset, the work file moves to /tmp under the same name.
  EXPECT_EQ(WorkFilePath(), "/tmp/ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG");
}

TEST(SharedVpnLibrary, AMissingLibraryOrExportRefusesEveryDial) {
  // One path is missing, and the other build lacks the VPN_IP export. Both must be refused the
  // same way. The probe's hang-up would answer 1, so 0 shows it is not reached.
  for (const char* path : {"/nonexistent/vpn.so", DUDIVIZO_PROBE_VPN_NO_IP}) {
    SharedVpnLibrary library(path);
    EXPECT_EQ(library.Dial({"gd.vpn", "u", "p", 1, WorkFilePath()}), 0) << path;
    EXPECT_EQ(library.Ip(), "") << path;
    EXPECT_EQ(library.HangUp(), 0) << path;
  }
}

TEST(StatusChannel, AReplacedSinkIsNotEndedByItsPredecessor) {
  int first = 0, second = 0;
  const uint64_t a = StatusChannel::Connect([&](std::string, int) { ++first; });
  const uint64_t b = StatusChannel::Connect([&](std::string, int) { ++second; });
  // Disconnecting an older sink must leave the newer one connected. A null message is still
  // delivered, so both reports count.
  StatusChannel::Disconnect(a);  // the older one goes last, as after a logout
  StatusChannel::OnVpnStatus("x", 3);
  StatusChannel::OnVpnStatus(nullptr, 3);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
  StatusChannel::Disconnect(b);
  // With no sink connected, a report goes nowhere.
  StatusChannel::OnVpnStatus("x", 3);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace dudivizo::connection
