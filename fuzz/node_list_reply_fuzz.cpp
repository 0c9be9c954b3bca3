// The node list reply, from the body's bytes through the reply check and
// the parse to the merge into a catalogue that already holds nodes, which
// must equal the merge's reference (its loops as written).

#include <cstdint>
#include <string>

#include "catalogue/download.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "support/reference_merge.h"

using namespace dudivizo;
using catalogue::Groups;
using catalogue::Node;

namespace {

// The catalogue before the merge: two provinces, one with a repeated domain.
const Groups& Seed() {
  static const Groups seed = [] {
    Groups groups;
    catalogue::ParseNodeList(
        R"({"code":200,"msg":"ok","data":[
        {"province":"北京","city":"北京","domain":"bj1.example.net","isp":"电信","url":"http://bj1","update_time":"1700000000","status":"0","YanChi":"35","ShouCang":"1"},
        {"province":"北京","city":"北京","domain":"bj2.example.net","isp":"联通","url":"","update_time":"1700000001","status":"1","YanChi":"0","ShouCang":"0"},
        {"province":"北京","city":"朝阳","domain":"bj2.example.net","isp":"","url":"","update_time":"0","status":"0","YanChi":"-1","ShouCang":"0"},
        {"province":"广东","city":"广州","domain":"gz1.example.net","isp":"移动","url":"","update_time":"1700000002","status":"0","YanChi":"80","ShouCang":"1"}]})",
        groups, true);
    return groups;
  }();
  return seed;
}

const catalogue::NodeGroup* FindGroup(const Groups& groups, const std::string& name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

bool HasDomain(const catalogue::NodeGroup* group, const std::string& domain) {
  if (group == nullptr) return false;
  for (const Node& n : group->nodes) {
    if (n.domain == domain) return true;
  }
  return false;
}

void CheckMerge(const Groups& before, const Groups& reply, const Groups& after) {
  // Known provinces and nodes keep their places and what only this machine knows.
  FUZZ_REQUIRE(after.size() >= before.size());
  for (size_t g = 0; g < before.size(); ++g) {
    FUZZ_REQUIRE(after[g].name == before[g].name);
    FUZZ_REQUIRE(after[g].nodes.size() >= before[g].nodes.size());
    for (size_t n = 0; n < before[g].nodes.size(); ++n) {
      const Node& was = before[g].nodes[n];
      const Node& is = after[g].nodes[n];
      FUZZ_REQUIRE(is.domain == was.domain && is.province == was.province);
      FUZZ_REQUIRE(is.ShouCang == was.ShouCang && is.YanChi == was.YanChi);
      FUZZ_REQUIRE(is.update_time == was.update_time);
    }
  }
  // Every node of the reply is listed under its province, live; every node
  // the reply lacks is abandoned.
  for (const auto& group : reply) {
    for (const Node& n : group.nodes) {
      const catalogue::NodeGroup* target = FindGroup(after, n.province);
      FUZZ_REQUIRE(target != nullptr);
      bool live = false;
      for (const Node& m : target->nodes) live |= m.domain == n.domain && m.status != -1;
      FUZZ_REQUIRE(live);
    }
  }
  for (const auto& group : after) {
    for (const Node& n : group.nodes) {
      if (!HasDomain(FindGroup(reply, group.name), n.domain)) FUZZ_REQUIRE(n.status == -1);
    }
  }
  // New provinces come last, in the reply's order.
  size_t next = before.size();
  for (const auto& group : reply) {
    if (FindGroup(before, group.name) != nullptr) continue;
    FUZZ_REQUIRE(next < after.size() && after[next].name == group.name);
    ++next;
  }
  FUZZ_REQUIRE(next == after.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  catalogue::DownloadOutcome outcome;
  const std::string text = catalogue::ReplyText(std::string(fuzz::AsText(data, size)), outcome);
  if (text.empty()) {
    FUZZ_REQUIRE(outcome.error != catalogue::DownloadError::None);
    return 0;
  }
  FUZZ_REQUIRE(outcome.serviceCode == 200);
  Groups fresh;
  const int stored = catalogue::ParseNodeList(text, fresh, false);
  size_t counted = 0;
  for (const auto& group : fresh) {
    FUZZ_REQUIRE(!group.nodes.empty());
    for (const Node& n : group.nodes) {
      FUZZ_REQUIRE(n.province == group.name && n.status != -1);
      FUZZ_REQUIRE(n.YanChi == 0 && n.ShouCang == 0);  // the reply cannot set them
    }
    counted += group.nodes.size();
  }
  FUZZ_REQUIRE(counted == static_cast<size_t>(stored));
  if (stored <= 0) return 0;

  // The clock stands still, so both merges stamp alike.
  static platform::FakeClock clock(5000);
  Groups merged = Seed();
  const Groups reply = fresh;
  Groups expected = Seed();
  Groups expectedFresh = fresh;
  testing::ReferenceMerge(expected, expectedFresh, static_cast<int32_t>(platform::TickCount()));
  catalogue::MergeNodeList(merged, fresh);
  FUZZ_REQUIRE(merged == expected);
  CheckMerge(Seed(), reply, merged);
  return 0;
}
