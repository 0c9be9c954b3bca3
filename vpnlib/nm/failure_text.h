#pragma once
// The failure text a user sees for what NetworkManager says went wrong.

#include "libnm.h"

#include "profile.h"

namespace dudivizo::vpnnm {

// For an attempt that ended before the link was up, by the reason number
// NetworkManager gave with the VPN state (NMVpnConnectionStateReason, which
// shares its numbers with NMActiveConnectionStateReason).
const char* AttemptFailureText(guint reason);

// For an error of a D-Bus request (adding the profile or activating it).
// `protocol` names the plugin when NetworkManager says it is not installed.
const char* RequestFailureText(const GError* error, const Protocol& protocol, const char* fallback);

}  // namespace dudivizo::vpnnm
