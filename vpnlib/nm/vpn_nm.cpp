// The three exports of vpn.so, under the names the program resolves. Every
// other symbol is hidden. Nothing thrown inside may cross into the caller.

#include <cstdio>
#include <string>

#include "dialer.h"

#define VPN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using dudivizo::vpnnm::Dialer;
using dudivizo::vpnnm::DialRequest;

// Destroyed when the library is unloaded or the process ends, which stops
// and joins the library's thread.
Dialer& TheDialer() {
  static Dialer dialer;
  return dialer;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

VPN_EXPORT int VPN_连接(const char* entry, const char* server, const char* user,
                        const char* password, const char*, const char*, int, int protocol, int, int,
                        const char*, const char*, int (*status)(const char* message, int code)) {
  try {
    DialRequest request;
    // NetworkManager wants a name for every profile.
    request.entry = entry != nullptr && *entry != '\0' ? entry : "VPN";
    request.server = Text(server);
    request.user = Text(user);
    request.password = Text(password);
    request.protocol = protocol;
    request.status = status;
    return TheDialer().Dial(std::move(request));
  } catch (...) {
    return 0;
  }
}

VPN_EXPORT int VPN_断开() {
  try {
    return TheDialer().HangUp();
  } catch (...) {
    return 1;
  }
}

VPN_EXPORT const char* VPN_IP() {
  // The caller copies the text at once; each thread gets its own buffer so
  // that a text stays valid until that thread calls again. A plain array,
  // because a thread_local with a destructor would keep dlclose from
  // unloading the library.
  thread_local char text[64];
  text[0] = '\0';
  try {
    std::snprintf(text, sizeof text, "%s", TheDialer().Address().c_str());
  } catch (...) {
    text[0] = '\0';
  }
  return text;
}
