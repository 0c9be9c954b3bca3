/*
 * The connection's rules that need no window: the public-address lookup and its parsing, the
 * fastest node, the change a status code makes of a link, and the timed reconnect's clock test.
 * FetchIpInfo hands its body to ParseIpInfo, which cuts out the fields with TextBetween.
 */
#include "connection/link_rules.h"

#include "platform/clock.h"
#include "platform/gbk.h"
#include "platform/text.h"
#include "service/endpoints.h"
#include "service/http_request.h"

namespace dudivizo::connection {

std::string TextBetween(std::string_view text, std::string_view start, std::string_view end) {
  const size_t from = text.find(start);
  if (from == std::string_view::npos) return {};
  const size_t begin = from + start.size();
  const size_t to = text.find(end, begin);
  if (to == std::string_view::npos) return {};
  return std::string(text.substr(begin, to - begin));
}

std::optional<IpInfo> FetchIpInfo(const std::string& serviceHost, std::stop_token stop) {
  service::HttpOptions options;
  options.timeoutSeconds = 2;
  options.maxBodyBytes = kMaxIpInfoBytes;
  options.totalTimeoutMs = kIpInfoTotalMs;
  options.stop = std::move(stop);
  service::HttpOutputs out;
  const std::string body = service::HttpRequest(service::IpInfoUrl(serviceHost), options, &out);
  if (out.status != 200) return std::nullopt;
  return ParseIpInfo(body);
}

IpInfo ParseIpInfo(std::string_view body) {
  // Shown as the window's texts are: what GBK cannot hold becomes "?".
  std::string text = platform::GbkToUtf8(platform::Utf8ToGbk(body));
  // The country prefix goes first, so "中国-广东-深圳" becomes "广东-深圳" and then "广东深圳", not "中国广东深圳".
  text = platform::ReplaceAll(text, "中国-", "");
  text = platform::ReplaceAll(text, "-", "");
  return IpInfo{TextBetween(text, "<ip>", "</ip>"), TextBetween(text, "<pos>", "</pos>")};
}

std::optional<catalogue::Node> PickFastestNode(catalogue::NodeCatalogue& catalogue) {
  std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
  // A strictly lower latency is needed to replace the choice, so the first of equals stays; a best
  // of 120 is found but then refused below as not under 100.
  int32_t bound = 1000;
  const catalogue::Node* choice = nullptr;
  for (const catalogue::NodeGroup& group : catalogue.groups) {
    for (const catalogue::Node& node : group.nodes) {
      if (node.YanChi > 0 && node.YanChi < bound) {
        choice = &node;
        bound = node.YanChi;
      }
    }
  }
  if (choice == nullptr || bound <= 0 || bound >= 100) return std::nullopt;
  return *choice;
}

std::optional<LinkChange> ChangeOf(catalogue::LinkState before, int code) {
  const bool wasUp = before == catalogue::LinkState::Connected;
  if (code == 0) return LinkChange::Up;
  if ((code == 2 || code == 4) && wasUp) return LinkChange::Dropped;
  if (code == 4 && before == catalogue::LinkState::Connecting) return LinkChange::Failed;
  return std::nullopt;
}

int64_t ReconnectClock() { return static_cast<int64_t>(platform::TickCount()); }

bool TimedReconnectDue(int64_t now, int64_t since, int32_t intervalSeconds) {
  const double elapsed = static_cast<double>(now) - static_cast<double>(since);
  // The interval is compared in milliseconds: with 30 seconds, 30001 ms elapsed is due and exactly
  // 30000 is not.
  return elapsed - static_cast<double>(intervalSeconds) * 1000.0 > 0.0000001;
}

}  // namespace dudivizo::connection
