/*
 * Builds the NetworkManager profile for one dial and runs the checks made before NetworkManager is
 * asked. A caller's protocol code picks one of three plugin entries, whose plugin name locates its
 * description file and whose service type goes into the profile. The plugin file, the PPP device
 * and the UTF-8 validity of the request's texts are each probed separately. BuildProfile then
 * joins three settings: the connection's identity and owner, the VPN data with its password, and
 * automatic IPv4.
 */
#include "profile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "messages.h"

namespace dudivizo::vpnnm {
namespace {

// The three plugins share these key names (gateway, user, password and the
// pppd keepalive pair); SSTP also learns how the user authenticates.
constexpr char kGatewayKey[] = "gateway";
constexpr char kUserKey[] = "user";
constexpr char kPasswordKey[] = "password";
constexpr char kEchoIntervalKey[] = "lcp-echo-interval";
constexpr char kEchoFailureKey[] = "lcp-echo-failure";
constexpr char kSstpConnectionTypeKey[] = "connection-type";

// A dead server is noticed after about 15 s instead of pppd's default of none.
constexpr char kEchoInterval[] = "5";
constexpr char kEchoFailure[] = "3";

// Named because AddVpnSetting gives only SSTP the extra connection-type key.
constexpr int kSstp = 5;

constexpr Protocol kProtocols[] = {
    {1, "pptp", "org.freedesktop.NetworkManager.pptp", kPptpMissing},
    {3, "l2tp", "org.freedesktop.NetworkManager.l2tp", kL2tpMissing},
    {kSstp, "sstp", "org.freedesktop.NetworkManager.sstp", kSstpMissing},
};

// NetworkManager reads plugin descriptions from both of these.
constexpr const char* kPluginFolders[] = {"/usr/lib/NetworkManager/VPN", "/etc/NetworkManager/VPN"};

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// An unset variable and one set to nothing are treated alike, so the callers fall back to their
// built-in paths in both cases.
const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void AddConnectionSetting(NMConnection* profile, const std::string& entry,
                          const std::string& owner) {
  NMSetting* setting = nm_setting_connection_new();
  // Each profile gets a new UUID, so two dials with the same entry name still make two distinct
  // profiles.
  char* uuid = nm_utils_uuid_generate();
  g_object_set(setting, NM_SETTING_CONNECTION_ID, entry.c_str(), NM_SETTING_CONNECTION_UUID, uuid,
               NM_SETTING_CONNECTION_TYPE, NM_SETTING_VPN_SETTING_NAME,
               NM_SETTING_CONNECTION_AUTOCONNECT, FALSE, nullptr);
  g_free(uuid);
  // A profile of one user's needs only settings.modify.own, which polkit
  // grants an active local user; one for everybody needs an administrator.
  if (!owner.empty()) {
    // With an empty owner no permission is added, which is what happens when LoginName finds no
    // name for the process's user.
    nm_setting_connection_add_permission(NM_SETTING_CONNECTION(setting), "user", owner.c_str(),
                                         nullptr);
  }
  nm_connection_add_setting(profile, setting);
}

void AddVpnSetting(NMConnection* profile, const DialRequest& request, const Protocol& protocol) {
  NMSettingVpn* vpn = NM_SETTING_VPN(nm_setting_vpn_new());
  g_object_set(vpn, NM_SETTING_VPN_SERVICE_TYPE, protocol.serviceType, nullptr);
  nm_setting_vpn_add_data_item(vpn, kGatewayKey, request.server.c_str());
  if (!request.user.empty()) nm_setting_vpn_add_data_item(vpn, kUserKey, request.user.c_str());
  nm_setting_vpn_add_data_item(vpn, kEchoIntervalKey, kEchoInterval);
  nm_setting_vpn_add_data_item(vpn, kEchoFailureKey, kEchoFailure);
  if (protocol.code == kSstp) nm_setting_vpn_add_data_item(vpn, kSstpConnectionTypeKey, "password");
  // An empty password is still a password given: NetworkManager must not go
  // looking for a secret agent that a desktop program cannot count on.
  nm_setting_vpn_add_secret(vpn, kPasswordKey, request.password.c_str());
  nm_setting_set_secret_flags(NM_SETTING(vpn), kPasswordKey, NM_SETTING_SECRET_FLAG_NONE, nullptr);
  nm_connection_add_setting(profile, NM_SETTING(vpn));
}

void AddAddressSettings(NMConnection* profile) {
  NMSetting* ip4 = nm_setting_ip4_config_new();
  // The automatic method leaves the tunnel's address to whatever the server hands out over the
  // link.
  g_object_set(ip4, NM_SETTING_IP_CONFIG_METHOD, NM_SETTING_IP4_CONFIG_METHOD_AUTO, nullptr);
  nm_connection_add_setting(profile, ip4);
}

}  // namespace

const Protocol* FindProtocol(int code) {
  for (const Protocol& protocol : kProtocols) {
    if (protocol.code == code) return &protocol;
  }
  return nullptr;
}

bool PluginInstalled(const Protocol& protocol) {
  std::string file = std::string("/nm-") + protocol.plugin + "-service.name";
  // With the variable set, only that folder is checked: a miss there returns false without trying
  // the system folders. For plugin "l2tp" the file looked for is "<folder>/nm-l2tp-service.name".
  if (const char* folder = Setting("DUDIVIZO_NM_VPN_PLUGIN_DIR")) return Exists(folder + file);
  for (const char* folder : kPluginFolders) {
    if (Exists(folder + file)) return true;
  }
  return false;
}

bool PppAvailable() {
  const char* device = Setting("DUDIVIZO_NM_PPP_DEVICE");
  return Exists(device != nullptr ? device : "/dev/ppp");
}

bool TextsValid(const DialRequest& request) {
  for (const std::string* text :
       {&request.entry, &request.server, &request.user, &request.password}) {
    // The explicit length means an embedded NUL byte fails validation too, rather than cutting the
    // text short.
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return false;
  }
  return true;
}

std::string LoginName() {
  // sysconf returns -1 when the system sets no limit; the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A lookup error and a user with no entry both give an empty name rather than a failure.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr)
    return {};
  return found->pw_name;
}

NMConnection* BuildProfile(const DialRequest& request, const Protocol& protocol,
                           const std::string& owner) {
  NMConnection* profile = nm_simple_connection_new();
  AddConnectionSetting(profile, request.entry, owner);
  AddVpnSetting(profile, request, protocol);
  AddAddressSettings(profile);
  return profile;
}

}  // namespace dudivizo::vpnnm
