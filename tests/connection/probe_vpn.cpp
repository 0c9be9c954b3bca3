// A dialing library for tests: records the arguments of the last dial,
// reports once from inside it, and answers VPN_IP with a null pointer. Built
// twice: whole, and without VPN_IP (DUDIVIZO_PROBE_NO_IP).

#include <mutex>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_lastCall;

std::string Text(const char* s) { return s ? std::string(s) : std::string("(null)"); }

}  // namespace

EXPORT int VPN_连接(const char* entry, const char* server, const char* user, const char* password,
                    const char* a5, const char* a6, int a7, int protocol, int a9, int a10,
                    const char* workFile, const char* a12, int (*status)(const char*, int)) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_lastCall = Text(entry) + "|" + Text(server) + "|" + Text(user) + "|" + Text(password) + "|" +
                 Text(a5) + "|" + Text(a6) + "|" + std::to_string(a7) + "|" +
                 std::to_string(protocol) + "|" + std::to_string(a9) + "|" + std::to_string(a10) +
                 "|" + Text(workFile) + "|" + Text(a12) + "|" + (status ? "callback" : "(null)");
  }
  if (status) status("probe dialling", 1);
  return 7;
}

EXPORT int VPN_断开() { return 1; }

#ifndef DUDIVIZO_PROBE_NO_IP
EXPORT const char* VPN_IP() { return nullptr; }
#endif

EXPORT const char* Probe_LastCall() {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> hold(g_mutex);
  copy = g_lastCall;
  return copy.c_str();
}
