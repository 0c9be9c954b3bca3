// dudivizo-demo: the demo subscription service as a program of its own.
// Usage: dudivizo-demo [--port N] [--address A] [--slow MS] [--status N]
//                      [--malformed] [--empty] [--huge BYTES] [--reset]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "demo_catalogue.h"
#include "demo_service.h"
#include "dial_ports.h"
#include "service/endpoints.h"

namespace {
// Set by the signal handler and polled by the main loop; volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  using dudivizo::demo::Behaviour;
  int port = 18086;
  std::string address = "127.0.0.1";
  Behaviour behaviour;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it; a flag given last gets "", so "--port" alone
    // sets port 0.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port")
      port = std::atoi(value());
    else if (arg == "--address")
      address = value();
    else if (arg == "--slow")
      behaviour.delayMs = std::atoi(value());
    else if (arg == "--status")
      behaviour.status = std::atoi(value());
    else if (arg == "--malformed")
      behaviour.malformed = true;
    else if (arg == "--empty")
      behaviour.empty = true;
    else if (arg == "--huge")
      behaviour.bodyBytes = std::strtoull(value(), nullptr, 10);
    else if (arg == "--reset")
      behaviour.resetMidBody = true;
    else {
      // Any unknown argument, a stray value included, prints usage and exits with 2 before
      // anything listens.
      std::fprintf(stderr,
                   "usage: %s [--port N] [--address A] [--slow MS] [--status N] [--malformed] "
                   "[--empty] [--huge BYTES] [--reset]\n",
                   argv[0]);
      return 2;
    }
  }
  dudivizo::demo::DemoService service;
  // The behaviour built from the flags is set before Start.
  service.SetBehaviourForAll(behaviour);
  // The cast wraps ports out of range, so 70000 becomes 4464; the message reports the errno left
  // by the failed Start.
  if (!service.Start(static_cast<uint16_t>(port), address)) {
    std::fprintf(stderr, "dudivizo-demo: cannot listen on %s:%d: %s\n", address.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  // The nodes' dial ports, for the client's latency test.
  dudivizo::demo::DialPorts dialPorts;
  // The count of dial ports started is printed below.
  const size_t ports = dialPorts.Start(dudivizo::demo::StandardCatalogue());
  // The handlers are installed only once both servers run; a signal before then takes the default
  // action.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("Demo service listening on http://%s\n", service.Host().c_str());
  std::printf("Nodes answering on %zu dial ports\n", ports);
  std::printf("Try: curl -s '%s' | iconv -f GBK -t UTF-8\n",
              dudivizo::service::SignInUrl(service.Host(), "demo", "demo123").c_str());
  std::fflush(stdout);
  while (!g_stop) usleep(200'000);
  // Stops in the reverse order of starting.
  dialPorts.Stop();
  service.Stop();
  return 0;
}
