#pragma once
// The two INI files the library reads beside itself: its own control file
// vpn-sim.ini and the program's service.ini. Both are read afresh at each
// dial; a missing or damaged file or value leaves the defaults.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dudivizo::vpnsim {

// The key lines of one section of an INI file. Section and key names match
// in any ASCII letter case; lines end in LF or CR LF.
class IniSection {
 public:
  // Every section named `section` of `path`; a missing file gives none.
  static IniSection Read(const std::string& path, std::string_view section);
  // The first value of `key`, trimmed and without one pair of enclosing
  // quotes; nothing when the key is missing.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A whole decimal number from 0 to `limit`, blanks around it allowed;
// anything else is nothing.
std::optional<long long> ParseCount(std::string_view text, long long limit);

// Section [sim] of vpn-sim.ini.
struct SimSettings {
  // A PPP link through a real dialer takes seconds to come up.
  std::chrono::milliseconds connectAfter{3000};        // connect_ms
  bool refuse = false;                                 // refuse=1
  std::optional<std::chrono::milliseconds> failAfter;  // fail_after_ms
  std::string failMessage = "连接失败";                // fail_message
  std::optional<std::chrono::seconds> dropAfter;       // drop_after_s
  std::chrono::milliseconds hangUpAfter{0};            // hangup_ms: how long VPN_断开 blocks
};
SimSettings ReadSimSettings(const std::string& path);

constexpr const char* kDefaultServiceHost = "127.0.0.1:18086";
// Key host of section [service] of service.ini, or the demo service's address.
std::string ReadServiceHost(const std::string& path);

}  // namespace dudivizo::vpnsim
