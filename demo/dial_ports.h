#pragma once
// The demo world's nodes on their dial ports (PPTP 1723, L2TP 1701, SSTP
// 4433): at each node's loopback address a listener that accepts, one that
// answers late, one that never answers, or none, so a latency test sees
// short and long values and failures.

#include <cstddef>
#include <thread>
#include <vector>

#include "demo_catalogue.h"

namespace dudivizo::demo {

class DialPorts {
 public:
  DialPorts() = default;
  ~DialPorts() { Stop(); }
  DialPorts(const DialPorts&) = delete;
  DialPorts& operator=(const DialPorts&) = delete;

  // Opens the listeners `nodes` ask for and starts accepting on them; a
  // port that cannot be had (taken by another program) is left out. The
  // number of ports opened.
  size_t Start(const std::vector<DemoNode>& nodes);
  // Closes every listener.
  void Stop();

 private:
  void Accept(const std::stop_token& stop);
  std::vector<int> accepting_;
  std::vector<int> slow_;
  std::vector<int> silent_;  // listeners and the connections that fill them
  std::jthread acceptor_;
};

}  // namespace dudivizo::demo
