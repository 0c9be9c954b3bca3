// The three exports of vpn.so, under the names the program resolves. Every
// other symbol is hidden. Nothing thrown inside may cross into the caller.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "dialer.h"

#define VPN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using dudivizo::vpnsim::Dialer;

// The folder of this very file, wherever the program loaded it from: the
// control files and the log live beside it.
std::string OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
    return "./";
  std::unique_ptr<char, decltype(&::free)> real(::realpath(info.dli_fname, nullptr), &::free);
  std::string path = real ? real.get() : info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Destroyed when the library is unloaded or the process ends, which stops
// and joins the library's thread.
Dialer& TheDialer() {
  static Dialer dialer(OwnFolder());
  return dialer;
}

}  // namespace

VPN_EXPORT int VPN_连接(const char* entry, const char* server, const char* user,
                        const char* password, const char* a5, const char* a6, int a7, int protocol,
                        int a9, int a10, const char* workFile, const char* a12,
                        int (*status)(const char* message, int code)) {
  try {
    return TheDialer().Dial(
        {entry, server, user, password, a5, a6, a7, protocol, a9, a10, workFile, a12, status});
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
  // that a text stays valid until that thread calls again.
  thread_local char text[64];
  text[0] = '\0';
  try {
    std::snprintf(text, sizeof text, "%s", TheDialer().Address().c_str());
  } catch (...) {
    text[0] = '\0';
  }
  return text;
}
