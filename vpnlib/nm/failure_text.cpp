#include "failure_text.h"

#include <cstring>

#include "messages.h"

namespace dudivizo::vpnnm {

const char* AttemptFailureText(guint reason) {
  switch (reason) {
    case NM_ACTIVE_CONNECTION_STATE_REASON_LOGIN_FAILED:
      return kLoginFailed;
    case NM_ACTIVE_CONNECTION_STATE_REASON_CONNECT_TIMEOUT:
    case NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_START_TIMEOUT:
      return kTimedOut;
    // The plugins refuse the request when the gateway does not resolve or is
    // not a valid host name.
    case NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_START_FAILED:
      return kServerNotFound;
    // A plugin whose tunnel program gave up (the server refused or never
    // answered) stops without naming a reason.
    case NM_ACTIVE_CONNECTION_STATE_REASON_UNKNOWN:
    case NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_STOPPED:
      return kServerUnreachable;
    case NM_ACTIVE_CONNECTION_STATE_REASON_NO_SECRETS:
      return kNoSecrets;
    case NM_ACTIVE_CONNECTION_STATE_REASON_IP_CONFIG_INVALID:
      return kBadAddress;
    case NM_ACTIVE_CONNECTION_STATE_REASON_DEVICE_DISCONNECTED:
    case NM_ACTIVE_CONNECTION_STATE_REASON_DEPENDENCY_FAILED:
    case NM_ACTIVE_CONNECTION_STATE_REASON_DEVICE_REMOVED:
      return kNetworkDown;
    case NM_ACTIVE_CONNECTION_STATE_REASON_USER_DISCONNECTED:
    case NM_ACTIVE_CONNECTION_STATE_REASON_CONNECTION_REMOVED:
      return kCancelled;
    default:
      return kFailed;
  }
}

const char* RequestFailureText(const GError* error, const Protocol& protocol,
                               const char* fallback) {
  if (error == nullptr) return fallback;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return kNmNotRunning;
  if (g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, NM_SETTINGS_ERROR, NM_SETTINGS_ERROR_PERMISSION_DENIED))
    return kPermissionDenied;
  if (g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_MISSING_PLUGIN)) {
    return protocol.missingText;
  }
  // NetworkManager reports a plugin it cannot find only in the text of this
  // error, which names the plugin's service.
  if (g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_CONNECTION_NOT_AVAILABLE) &&
      error->message != nullptr && std::strstr(error->message, protocol.serviceType) != nullptr)
    return protocol.missingText;
  if (g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_UNKNOWN_CONNECTION) ||
      g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_UNKNOWN_DEVICE) ||
      g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_CONNECTION_NOT_ACTIVE))
    return kNoNetwork;
  return fallback;
}

}  // namespace dudivizo::vpnnm
