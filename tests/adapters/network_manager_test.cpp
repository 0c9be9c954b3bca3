// Switching adapters through a private NetworkManager, called directly (as
// root, which NetworkManager never asks polkit about), and without one: a
// bus that is missing, silent, or has no NetworkManager on it.
// Nothing here falls back to `ip link`, so the machine's own interfaces of
// the same names are never touched.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>

#include "adapters/adapters.h"
#include "support/nm_fixture.h"
#include "support/process.h"
#include "support/silent_bus.h"

namespace dudivizo::adapters {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::PrivateNetworkManager;

constexpr const char* kBaseUuid = "4b1d2c1e-5d52-4e7a-9f0b-2f4a6b9c0d11";  // the fixture's
constexpr const char* kBus = "DBUS_SYSTEM_BUS_ADDRESS";

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sets an environment variable for the scope's life.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class NetworkManagerTest : public ::testing::Test {
 protected:
  bool Start() {
    if (!nm_.Start()) return false;
    bus_.emplace(kBus, nm_.BusAddress());
    return true;
  }
  std::string Run(const std::vector<std::string>& argv) const { return nm_.Run(argv).output; }
  std::string Profile() const {
    return Run(
        {"nmcli", "-g", "GENERAL.CONNECTION", "device", "show", PrivateNetworkManager::kInterface});
  }
  std::string Addresses() const {
    return Run({"ip", "-o", "-4", "addr", "show", "dev", PrivateNetworkManager::kInterface});
  }

  PrivateNetworkManager nm_;
  std::optional<ScopedVariable> bus_;
};

// Off remembers the profile that was active; on brings back the profile it
// is given, not the one NetworkManager would pick (the most recently used),
// and with a profile NetworkManager no longer has, the one it picks.
TEST_F(NetworkManagerTest, OffRemembersTheProfileAndOnActivatesTheOneGiven) {
  if (!Start()) GTEST_SKIP() << nm_.why();
  ASSERT_EQ(
      nm_.Run({"nmcli", "connection", "add", "type", "ethernet", "ifname",
               PrivateNetworkManager::kInterface, "con-name", "spare", "autoconnect", "no",
               "ipv4.method", "manual", "ipv4.addresses", "10.8.0.3/24", "ipv6.method", "disabled"})
          .status,
      0);
  const std::string spare = Run({"nmcli", "-g", "connection.uuid", "connection", "show", "spare"});
  ASSERT_FALSE(spare.empty());
  const std::string spareUuid = spare.substr(0, spare.find('\n'));
  const std::string eth0 = PrivateNetworkManager::kInterface;

  std::string profile;
  EXPECT_EQ(SwitchWithNetworkManager(eth0, false, profile), NmSwitch::Switched);
  EXPECT_EQ(profile, kBaseUuid);
  EXPECT_TRUE(Eventually([&] { return Addresses().empty(); })) << Addresses();

  profile = spareUuid;
  EXPECT_EQ(SwitchWithNetworkManager(eth0, true, profile), NmSwitch::Switched);
  EXPECT_EQ(Profile(), "spare\n");
  EXPECT_TRUE(Eventually([&] { return Addresses().find("10.8.0.3/24") != std::string::npos; }));

  profile.clear();
  EXPECT_EQ(SwitchWithNetworkManager(eth0, false, profile), NmSwitch::Switched);
  EXPECT_EQ(profile, spareUuid);
  // Off again: nothing is active, nothing to do, and nothing remembered.
  profile.clear();
  EXPECT_EQ(SwitchWithNetworkManager(eth0, false, profile), NmSwitch::Switched);
  EXPECT_EQ(profile, "");

  profile = spareUuid;
  ASSERT_EQ(nm_.Run({"nmcli", "connection", "delete", "spare"}).status, 0);
  EXPECT_EQ(SwitchWithNetworkManager(eth0, true, profile), NmSwitch::Switched);
  EXPECT_EQ(Profile(), "base\n");
  // On while it is on: nothing to do.
  EXPECT_EQ(SwitchWithNetworkManager(eth0, true, profile), NmSwitch::Switched);
}

// What NetworkManager does not manage, or cannot be asked about, is left to
// `ip link`; a switch stopped before NetworkManager answered is not done.
TEST_F(NetworkManagerTest, WhatItCannotSwitchIsSaid) {
  if (!Start()) GTEST_SKIP() << nm_.why();
  testing::SilentBus silent;
  ASSERT_TRUE(silent.listening());
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* what;
    std::string name;
    std::string bus;  // empty: the fixture's
    bool stop;
    NmSwitch expected;
  };
  const Case cases[] = {
      {"unmanaged", "peer0", "", false, NmSwitch::NotManaged},
      {"no such interface", "nosuch0", "", false, NmSwitch::NotManaged},
      {"stopped", PrivateNetworkManager::kInterface, "", true, NmSwitch::Refused},
      {"no bus", PrivateNetworkManager::kInterface, "unix:path=/nonexistent/bus", false,
       NmSwitch::NotManaged},
      {"silent bus", PrivateNetworkManager::kInterface, silent.Address(), false,
       NmSwitch::NotManaged},
  };
  for (const Case& c : cases) {
    for (const bool up : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (up ? " on" : " off"));
      std::optional<ScopedVariable> bus;
      if (!c.bus.empty()) bus.emplace(kBus, c.bus);
      std::string profile = "kept";
      const auto start = Clock::now();
      EXPECT_EQ(SwitchWithNetworkManager(c.name, up, profile,
                                         c.stop ? stopped.get_token() : std::stop_token()),
                c.expected);
      if (c.bus == silent.Address() && !up) {
        std::printf("[ figures  ] a switch through a silent bus gave up after %ld ms\n",
                    Millis(Clock::now() - start));
      }
      EXPECT_EQ(profile, "kept");
    }
  }
  EXPECT_NE(Addresses(), "");  // nothing switched eth0 off

  nm_.Stop();  // the bus stays, NetworkManager is gone
  std::string profile;
  EXPECT_EQ(SwitchWithNetworkManager(PrivateNetworkManager::kInterface, false, profile),
            NmSwitch::NotManaged);
}

}  // namespace
}  // namespace dudivizo::adapters
