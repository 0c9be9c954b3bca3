#pragma once
// The demo service's node catalogue and accounts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dudivizo::demo {

// How a node's dial ports answer a connection in the demo world.
enum class DialAnswer {
  Refuse,  // nothing listens: the connection is refused at once
  Accept,  // a listener accepts it
  Silent,  // a listener too busy to take it: no answer at all
  Slow,    // a listener taking connections only now and then: late answers
};

struct DemoNode {
  std::string province;
  std::string city;
  std::string domain;
  std::string isp;  // 电信, 联通 or 移动
  std::string url;
  int64_t updateTime = 0;
  bool updateTimeAsText = false;  // written as "1700000000" instead of 1700000000
  int status = 0;                 // 0 normal, -1 abandoned, other values faulty
  std::string address;            // the public address a tunnel through it shows
  DialAnswer dialAnswer = DialAnswer::Refuse;
};

struct DemoAccount {
  std::string user;
  std::string password;
  std::string expireTime;
  int refusalCode = 100;  // 100 signs in; any other code refuses with `refusal`
  std::string refusal;
};

// The demo catalogue: every one of the 31 provinces with three cities and
// the three operators; a few nodes are faulty and a few abandoned. Domains
// are loopback addresses (127.0.x.y), so names resolve without a name
// server; some nodes accept on their dial ports, a few never answer.
std::vector<DemoNode> StandardCatalogue();

// How many exit addresses a node takes turns with: an IP-changing service
// shows a new one at each dial, which is what 切换IP and the timed
// reconnect are for.
inline constexpr unsigned kExitAddresses = 4;
// The public address the link numbered `dial` (from 0) through `node` shows:
// node.address first, then the node's other exit addresses (the last octet
// moved on), round and round.
std::string ExitAddress(const DemoNode& node, unsigned dial);

// A catalogue of `count` nodes over the 31 provinces, for load tests.
std::vector<DemoNode> GeneratedCatalogue(size_t count);

std::vector<DemoAccount> StandardAccounts();

// The node list answer for `nodes`, as UTF-8 JSON text.
std::string NodeListJson(const std::vector<DemoNode>& nodes);

// The location text of a node, such as 中国-广东-深圳.
std::string LocationOf(const DemoNode& node);

}  // namespace dudivizo::demo
