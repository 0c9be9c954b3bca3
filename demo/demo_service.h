#pragma once
// The demo subscription service: the sign-in, node list and IP information
// endpoints on loopback, answering like the real service. Runs in-process
// (tests) or as the dudivizo-demo program. The demo dialing library tells it
// through "/demo/tunnel?server=<domain>" which node its tunnel runs through
// ("" when none), and "/ipinfohtml/" then answers as seen through that node:
// at each new link through a node, the next of that node's exit addresses.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demo_catalogue.h"
#include "http_server.h"

namespace dudivizo::demo {

enum class Endpoint { SignIn = 0, NodeList = 1, IpInfo = 2 };

// How an endpoint misbehaves; the default answers normally.
struct Behaviour {
  int delayMs = 0;         // answer this much later
  int status = 200;        // HTTP status of the answer
  bool malformed = false;  // a body that is not the expected format
  bool empty = false;      // an empty body
  bool hang = false;       // accept the request and never answer
  // > 0: the answer padded with blanks to this many bytes, sent in pieces
  size_t bodyBytes = 0;
  // The connection reset (RST) once half the body is sent.
  bool resetMidBody = false;
};

class DemoService {
 public:
  DemoService();
  ~DemoService();

  // Listens on `address`:`port` (0 picks a free port).
  bool Start(uint16_t port = 0, const std::string& address = "127.0.0.1");
  void Stop();
  // "address:port", the service host to give the client.
  std::string Host() const;
  uint16_t port() const { return server_.port(); }

  void SetBehaviour(Endpoint endpoint, Behaviour behaviour);
  void SetBehaviourForAll(Behaviour behaviour);
  void SetNodes(std::vector<DemoNode> nodes);
  // The address and location "/ipinfohtml/" reports; empty address: the caller's own.
  void SetPublicAddress(std::string address, std::string location);
  int RequestCount(Endpoint endpoint) const;
  // The domain of the node the simulated tunnel runs through, as the
  // catalogue spells it; "" when there is none.
  std::string TunnelNode() const;

 private:
  ServerResponse Handle(const ServerRequest& request);
  ServerResponse SignIn(const ServerRequest& request);
  ServerResponse NodeList();
  ServerResponse IpInfo(const ServerRequest& request);
  ServerResponse Tunnel(const ServerRequest& request);

  mutable std::mutex mutex_;
  std::array<Behaviour, 3> behaviours_{};
  std::array<std::atomic<int>, 3> requests_{};
  std::vector<DemoAccount> accounts_;
  std::vector<DemoNode> nodes_;
  std::string nodeListBody_;  // GBK, rebuilt when the nodes change
  std::string publicAddress_;
  std::string publicLocation_ = "中国-北京-北京";
  std::optional<DemoNode> tunnel_;         // a copy: the catalogue may change under a running link
  std::string tunnelAddress_;              // the exit address of this link through tunnel_
  std::map<std::string, unsigned> dials_;  // links so far through each node, by domain
  std::string address_ = "127.0.0.1";
  HttpServer server_;
};

}  // namespace dudivizo::demo
