#pragma once
// The connection's rules that need no window: the public address answer,
// the fastest node, what a status report makes of the link, the timed
// reconnect's clock.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "catalogue/node.h"

namespace dudivizo::connection {

// The text between the first `start` marker and the first `end` marker
// after it; empty when either is missing.
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end);

struct IpInfo {
  std::string address;
  std::string location;  // "中国-" and every "-" removed
};

// Largest IP-information answer that is read; a larger one is a failure.
inline constexpr size_t kMaxIpInfoBytes = 1u << 20;
// The longest one address lookup may take, however steadily a slow server
// answers (its time-outs are 2 s a phase).
inline constexpr int kIpInfoTotalMs = 5'000;

// The address and location of an IP-information answer `body` (UTF-8),
// cleaned as the window shows them; empty texts when the markers are missing.
IpInfo ParseIpInfo(std::string_view body);

// One request to "/ipinfohtml/" with 2-second time-outs; nothing when it
// failed (no answer, a status other than 200, a larger answer than
// kMaxIpInfoBytes, a stop request). An answer without the markers gives
// empty texts.
std::optional<IpInfo> FetchIpInfo(const std::string& serviceHost, std::stop_token stop = {});

// The catalogue node of the lowest latency between 1 and 99, the first of
// equals; nothing when none has one. Takes the catalogue lock.
std::optional<catalogue::Node> PickFastestNode(catalogue::NodeCatalogue& catalogue);

// What became of a link, as the user is told of it beyond the window.
enum class LinkChange { Up, Dropped, Failed };

// The change a status report of `code` makes of a link that was `before`:
// a link up (0); a link that was up going down (2, 4); a dial under way
// ending without a link (4). Nothing for any other report, so a report of
// a link already ended, or of the user's own hang-up, tells nothing.
std::optional<LinkChange> ChangeOf(catalogue::LinkState before, int code);

// The tick count the timed reconnect counts with: the 32-bit millisecond
// count widened with zero high bits, so after it wraps the elapsed time is
// negative until the next connection sets the start again.
int64_t ReconnectClock();
// Whether strictly more than `intervalSeconds` have passed from `since` to `now`.
bool TimedReconnectDue(int64_t now, int64_t since, int32_t intervalSeconds);

}  // namespace dudivizo::connection
