#pragma once
// What one dial asks NetworkManager for: the protocol's plugin, the checks
// made before NetworkManager is bothered, and the connection profile.

#include "libnm.h"

#include <string>

namespace dudivizo::vpnnm {

using StatusCallback = int (*)(const char* message, int code);

// One dial, with copies of every text so nothing the caller owns is kept.
struct DialRequest {
  std::string entry;
  std::string server;
  std::string user;
  std::string password;
  int protocol = 0;
  StatusCallback status = nullptr;
};

struct Protocol {
  int code;                 // the caller's protocol code
  const char* plugin;       // the plugin's short name, as in nm-<plugin>-service.name
  const char* serviceType;  // vpn.service-type
  const char* missingText;  // the failure text when the plugin is not installed
};

// The protocol of a caller's code (1 PPTP, 3 L2TP, 5 SSTP); null for others.
const Protocol* FindProtocol(int code);

// Whether NetworkManager can find the plugin's description file. The folder
// named by DUDIVIZO_NM_VPN_PLUGIN_DIR replaces the system's folders.
bool PluginInstalled(const Protocol& protocol);

// Whether the kernel offers PPP, which every one of these plugins needs:
// without it they only report that they stopped. DUDIVIZO_NM_PPP_DEVICE
// names another device path to look for instead of /dev/ppp.
bool PppAvailable();

// Whether every text of the request can travel over D-Bus (valid UTF-8).
bool TextsValid(const DialRequest& request);

// The login name of the user this process runs as; empty when the system
// has none for it.
std::string LoginName();

// A new profile (caller owns the reference) named by the entry: the server
// as gateway, the user, the password as a secret NetworkManager keeps
// itself (flags 0, so no secret agent is asked) and the PPP keepalive. It
// belongs to the user `owner` (connection.permissions "user:<owner>"), so
// that no administrator's rights are needed; with no owner, to everyone.
NMConnection* BuildProfile(const DialRequest& request, const Protocol& protocol,
                           const std::string& owner);

}  // namespace dudivizo::vpnnm
