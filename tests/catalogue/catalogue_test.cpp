/*
 * Tests for the node catalogue: how a NodeRef packs a group and a node position, how nodes group
 * by province, how a reply is checked, parsed and merged, and how a download against a local demo
 * service ends. The helpers N, RandomGroups and Reissued build the node lists these tests feed in.
 * The merge tests drive a fake clock so that MergeNodeList and testing::ReferenceMerge see the
 * same tick. Each DownloadTest starts its own demo service and downloads into its own empty
 * catalogue.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "catalogue/download.h"
#include "catalogue/node.h"
#include "demo_service.h"
#include "http_server.h"
#include "platform/clock.h"
#include "support/reference_merge.h"

namespace dudivizo::catalogue {
namespace {

// Only province, domain and city are set; every other field keeps Node's default.
Node N(std::string province, std::string domain, std::string city = "c") {
  Node n;
  n.province = std::move(province);
  n.domain = std::move(domain);
  n.city = std::move(city);
  return n;
}

TEST(NodeRef, PacksGroupLowAndSignedNodeHigh) {
  // The group sits in the low 16 bits and the node in the high 16: group 3, node 2 gives 0x0002 <<
  // 16 | 0x0003 = 0x00020003.
  EXPECT_EQ(MakeNodeRef(3, 2), 0x00020003);
  EXPECT_EQ(RefGroup(MakeNodeRef(3, 2)), 3);
  EXPECT_EQ(RefNode(MakeNodeRef(3, 2)), 2);
  EXPECT_EQ(RefNode(MakeNodeRef(7, 0)), 0);                  // a header row
  // A high half of 0xFFFF reads back as the signed 16-bit value -1.
  EXPECT_EQ(RefNode(static_cast<NodeRef>(0xFFFF0001)), -1);  // read back signed
  // Positions that do not fit designate nothing instead of another node.
  EXPECT_EQ(MakeNodeRef(65536, 1), 0);
  // 32768 is one past the largest signed 16-bit node, so the ref is 0, just as for group 0 on the
  // next line.
  EXPECT_EQ(MakeNodeRef(1, 32768), 0);
  EXPECT_EQ(MakeNodeRef(0, 1), 0);
}

TEST(NodeCatalogue, ResolveRefChecksBothParts) {
  NodeCatalogue c;
  AddNode(c.groups, N("广东", "a"));
  AddNode(c.groups, N("北京", "b"));
  AddNode(c.groups, N("广东", "c"));
  ASSERT_EQ(c.groups.size(), 2u);
  // Groups and nodes count from 1: group 1 is 广东, the first province added, and its node 2 is "c".
  // Node 0 is the header row, 北京 has no node 2, and there is no group 3.
  EXPECT_EQ(c.ResolveRef(MakeNodeRef(1, 2))->domain, "c");
  EXPECT_EQ(c.ResolveRef(MakeNodeRef(1, 0)), nullptr);
  EXPECT_EQ(c.ResolveRef(MakeNodeRef(2, 2)), nullptr);
  EXPECT_EQ(c.ResolveRef(MakeNodeRef(3, 1)), nullptr);
  EXPECT_EQ(c.ResolveRef(0), nullptr);
  AddNode(c.groups, N(" 广东", "d"));  // blanks make another province
  EXPECT_EQ(c.groups.size(), 3u);
}

TEST(NodeCatalogue, CountConnectionIgnoresCase) {
  NodeCatalogue c;
  AddNode(c.groups, N("广东", "gd-sz.vpn"));
  AddNode(c.groups, N("广东", "GD-SZ.VPN"));
  // Only the first node whose domain matches without regard to case is counted; the upper-case
  // duplicate stays at 0.
  c.CountConnection("Gd-Sz.Vpn");
  c.CountConnection("none");
  EXPECT_EQ(c.groups[0].nodes[0].connectCount, 1);
  EXPECT_EQ(c.groups[0].nodes[1].connectCount, 0);
}

TEST(ParseNodeList, GroupsByProvinceSkipsAbandonedAndLowersDomains) {
  const std::string text =
      R"({"code":200,"data":[{"province":"广东","city":"深圳","domain":"GD.A","url":"HTTP://X","isp":"电信","update_time":"1700000000","status":0},)"
      R"({"province":"北京","city":"北京","domain":"bj.a","status":-1},)"
      R"({"province":"北京","city":"朝阳","domain":"bj.b","update_time":1700000002,"status":"2","YanChi":5,"ShouCang":1},)"
      R"({"province":"广东","city":"广州","domain":"gd.b"}]})";
  Groups plain;
  // Three nodes are kept because the status -1 entry is dropped. update_time and status are
  // accepted as strings or numbers, and an entry with no status is kept.
  EXPECT_EQ(ParseNodeList(text, plain, false), 3);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].name, "广东");
  EXPECT_EQ(plain[0].nodes[0].domain, "gd.a");
  EXPECT_EQ(plain[0].nodes[0].url, "http://x");
  EXPECT_EQ(plain[0].nodes[0].update_time, 1700000000);
  EXPECT_EQ(plain[0].nodes[0].linkState, LinkState::Disconnected);
  EXPECT_EQ(plain[0].nodes[1].city, "广州");
  EXPECT_EQ(plain[1].nodes[0].status, 2);
  EXPECT_EQ(plain[1].nodes[0].update_time, 1700000002);
  EXPECT_EQ(plain[1].nodes[0].ShouCang, 0);  // only the file carries local fields
  Groups local;
  // With true, the reply's YanChi and ShouCang are taken as well.
  ParseNodeList(text, local, true);
  EXPECT_EQ(local[1].nodes[0].YanChi, 5);
  EXPECT_EQ(local[1].nodes[0].ShouCang, 1);
  Groups none;
  // Text that is not JSON, or a data member that is not an array, yields 0 and leaves the groups
  // untouched.
  EXPECT_EQ(ParseNodeList("<html>", none, false), 0);
  EXPECT_EQ(ParseNodeList(R"({"code":200,"data":"x"})", none, false), 0);
  EXPECT_TRUE(none.empty());
}

// Six provinces and thirteen domains make repeats common. One node in four gets status 2. With
// local set, the fields only a saved file carries are filled in too.
Groups RandomGroups(std::mt19937& rng, int nodes, bool local) {
  Groups groups;
  std::uniform_int_distribution<int> province(0, 5), domain(0, 12), status(0, 3), any(0, 99);
  for (int i = 0; i < nodes; ++i) {
    Node n = N("p" + std::to_string(province(rng)), "d" + std::to_string(domain(rng)),
               "city" + std::to_string(any(rng)));
    n.status = status(rng) == 3 ? 2 : 0;
    n.url = "u" + std::to_string(any(rng));
    n.isp = "isp" + std::to_string(any(rng) % 3);
    n.update_time = any(rng);
    if (local) {
      n.YanChi = any(rng);
      n.ShouCang = any(rng) % 2;
    }
    n.linkState = LinkState::Disconnected;
    AddNode(groups, n);  // duplicate domains within a group stay, as a parse keeps them
  }
  return groups;
}

// The usual reply: the catalogue again, in its order, with a few nodes
// renamed, dropped or added.
Groups Reissued(std::mt19937& rng, const Groups& catalogue) {
  // Each node's domain is renamed with odds 1 in 5, to one of 16 names, so it may collide with an
  // existing one. Every city changes. A group loses its first node with odds 1 in 3 and gains a
  // node with odds 1 in 3.
  Groups fresh = catalogue;
  for (NodeGroup& g : fresh) {
    for (Node& n : g.nodes) {
      if (rng() % 5 == 0) n.domain = "d" + std::to_string(rng() % 16);
      n.city = "new";
    }
    if (!g.nodes.empty() && rng() % 3 == 0) g.nodes.erase(g.nodes.begin());
    if (rng() % 3 == 0) g.nodes.push_back(N(g.name, "d" + std::to_string(rng() % 16)));
  }
  return fresh;
}

TEST(ReplyText, ChecksTheBodyAndItsCode) {
  const struct {
    const char* body;
    DownloadError error;
    int32_t serviceCode;
  } cases[] = {
      {R"({"code":200,"data":[]})", DownloadError::None, 200},
      {R"({"code":"200.7","data":[]})", DownloadError::None, 200},
      {R"({"code":500,"msg":"x"})", DownloadError::ServiceCode, 500},
      {R"({"code":1e+212})", DownloadError::ServiceCode, 0},  // beyond int32_t
      {R"({"code":-3e9})", DownloadError::ServiceCode, 0},
      {"<html>502</html>", DownloadError::NotJson, 0},
  };
  // "200.7" is read as 200. Codes outside int32_t fail as ServiceCode with serviceCode 0. The text
  // is empty exactly when there is an error.
  for (const auto& c : cases) {
    DownloadOutcome outcome;
    const std::string text = ReplyText(c.body, outcome);
    EXPECT_EQ(outcome.error, c.error) << c.body;
    EXPECT_EQ(outcome.serviceCode, c.serviceCode) << c.body;
    EXPECT_EQ(text.empty(), c.error != DownloadError::None) << c.body;
  }
}

TEST(MergeNodeList, EqualsTheLoopsOfTheAlgorithmOnRandomInputs) {
  platform::FakeClock clock(5000);
  std::mt19937 rng(20261211);
  // Round counts of 0 to 39 nodes include the empty catalogue.
  for (int round = 0; round < 1000; ++round) {
    Groups catalogue = RandomGroups(rng, round % 40, true);
    // Successive merges into one catalogue, as successive downloads do; a
    // node added between them (as a parse may) can repeat a domain.
    for (int merge = 0; merge < 3; ++merge) {
      // Merges alternate between a reissue of the catalogue and an unrelated random list.
      Groups fresh = (round + merge) % 2 == 1 ? Reissued(rng, catalogue)
                                              : RandomGroups(rng, (round * 7) % 45, false);
      if (merge > 0 && rng() % 4 == 0 && !catalogue.empty())
        AddNode(catalogue,
                catalogue[0].nodes.empty() ? N(catalogue[0].name, "d1") : catalogue[0].nodes[0]);
      Groups expected = catalogue;
      Groups expectedFresh = fresh;
      // The reference takes the tick explicitly, while MergeNodeList is given none. The clock
      // moves one step before each merge, so each merge sees a tick of its own, which both calls
      // share.
      clock.Advance(1);
      testing::ReferenceMerge(expected, expectedFresh, static_cast<int32_t>(platform::TickCount()));
      MergeNodeList(catalogue, fresh);
      // The first merge that differs stops the test and names its round and merge.
      ASSERT_EQ(catalogue, expected) << "round " << round << " merge " << merge;
    }
  }
}

TEST(MergeNodeList, KnownNodesStayAndKeepTheirLocalFields) {
  platform::FakeClock clock(777);
  Groups catalogue;
  Node known = N("广东", "a", "old city");
  known.ShouCang = 1;
  known.YanChi = 33;
  known.update_time = 1;
  AddNode(catalogue, known);
  AddNode(catalogue, N("广东", "gone"));
  AddNode(catalogue, N("北京", "b"));
  Groups fresh;
  Node update = N("广东", "a", "new city");
  update.update_time = 2;
  update.isp = "联通";
  AddNode(fresh, N("上海", "s1"));
  AddNode(fresh, update);
  AddNode(fresh, N("广东", "n1"));
  AddNode(fresh, N("广东", "n2"));
  AddNode(fresh, N("北京", "b"));
  AddNode(fresh, N("天津", "t1"));
  MergeNodeList(catalogue, fresh);
  // 广东 and 北京 are already known, and 上海 and 天津 are new, which makes four groups.
  ASSERT_EQ(catalogue.size(), 4u);
  const auto& gd = catalogue[0].nodes;
  // In 广东: a updated, gone kept as abandoned, then n2 and n1.
  ASSERT_EQ(gd.size(), 4u);
  EXPECT_EQ(gd[0].city, "new city");
  EXPECT_EQ(gd[0].isp, "联通");
  EXPECT_EQ(gd[0].ShouCang, 1);
  EXPECT_EQ(gd[0].YanChi, 33);
  EXPECT_EQ(gd[0].update_time, 1);  // the first-seen update time stays
  EXPECT_EQ(gd[1].status, -1);      // vanished, in place
  EXPECT_EQ(gd[2].domain, "n2");    // new nodes in the reverse of the reply's order
  EXPECT_EQ(gd[3].domain, "n1");
  EXPECT_EQ(catalogue[2].name, "上海");  // new provinces last, in reply order
  EXPECT_EQ(catalogue[3].name, "天津");
  // 北京's b is in the reply, so it is not marked abandoned.
  EXPECT_EQ(catalogue[1].nodes[0].status, 0);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()); }
  DownloadOutcome Run(std::stop_token stop = {}) {
    // The default stop_token has no stop state, so such a download is never stopped.
    return DownloadNodeList(service_.Host(), catalogue_, std::move(stop));
  }
  size_t NodeCount() const {
    size_t nodes = 0;
    // Counts nodes across all groups, header rows excluded.
    for (const NodeGroup& g : catalogue_.groups) nodes += g.nodes.size();
    return nodes;
  }
  demo::DemoService service_;
  NodeCatalogue catalogue_;
};

TEST_F(DownloadTest, SuccessMergesTheServiceList) {
  const DownloadOutcome outcome = Run();
  EXPECT_EQ(outcome.error, DownloadError::None);
  EXPECT_EQ(outcome.httpStatus, 200);
  EXPECT_EQ(outcome.serviceCode, 200);
  EXPECT_EQ(outcome.merged, 307);  // 310 less the 3 abandoned
  // The demo list spans 31 provinces.
  EXPECT_EQ(catalogue_.groups.size(), 31u);
  EXPECT_EQ(NodeCount(), 307u);
}

TEST_F(DownloadTest, FailuresSayWhyAndKeepTheCatalogue) {
  AddNode(catalogue_.groups, N("广东", "kept"));
  const struct {
    demo::Behaviour behaviour;
    DownloadError error;
    int httpStatus;
  } cases[] = {
      {{.status = 500}, DownloadError::HttpStatus, 500},
      {{.malformed = true}, DownloadError::NotJson, 200},
      {{.empty = true}, DownloadError::NotJson, 200},
  };
  for (const auto& c : cases) {
    service_.SetBehaviour(demo::Endpoint::NodeList, c.behaviour);
    const DownloadOutcome outcome = Run();
    EXPECT_EQ(outcome.error, c.error) << c.httpStatus;
    EXPECT_EQ(outcome.httpStatus, c.httpStatus);
    // No failure merges anything into the catalogue.
    EXPECT_EQ(outcome.merged, 0);
  }
  service_.SetBehaviour(demo::Endpoint::NodeList, {});
  // This fails as NoNodes rather than NotJson.
  service_.SetNodes({});  // code 200 but an empty data array
  EXPECT_EQ(Run().error, DownloadError::NoNodes);
  // The node added before the four failures is still the only one.
  ASSERT_EQ(catalogue_.groups.size(), 1u);
  EXPECT_EQ(catalogue_.groups[0].nodes.size(), 1u);
  EXPECT_EQ(catalogue_.groups[0].nodes[0].status, 0);  // not abandoned by a failed download
}

// A hostile answer: a million zeros in 2 MB would make a million nodes (and
// 64 MB of them gigabytes). Beyond the bound it fails as a malformed answer
// does, and nothing is made of it.
TEST_F(DownloadTest, AnAnswerBeyondAnyRealListFailsAsAMalformedOne) {
  std::string zeros;
  // A million array elements in about 2 MB of text.
  for (int i = 0; i < 1'000'000; ++i) zeros += i == 0 ? "0" : ",0";
  const std::string body = R"({"msg":"ok","code":200,"data":[)" + zeros + "]}";
  demo::HttpServer hostile([&](const demo::ServerRequest&) {
    demo::ServerResponse r;
    r.body = body;
    return r;
  });
  ASSERT_TRUE(hostile.Start());
  AddNode(catalogue_.groups, N("广东", "kept"));
  const DownloadOutcome outcome =
      DownloadNodeList("127.0.0.1:" + std::to_string(hostile.port()), catalogue_);
  EXPECT_EQ(outcome.error, DownloadError::NotJson);
  EXPECT_EQ(outcome.merged, 0);
  EXPECT_EQ(NodeCount(), 1u);

  // The bounds themselves, in a list that already holds a group: it stays
  // as it was.
  Groups groups;
  AddNode(groups, N("广东", "kept"));
  // Parsing beyond the bound returns false instead of building nodes.
  EXPECT_FALSE(TryParseNodeList(R"({"data":[)" + zeros + "]}", groups, false));
  std::string provinces = R"({"data":[)";
  // kMaxListGroups + 1 distinct provinces, one group more than the bound allows.
  for (size_t i = 0; i <= kMaxListGroups; ++i)
    provinces += (i == 0 ? "" : ",") + std::string(R"({"province":"p)") + std::to_string(i) + "\"}";
  provinces += "]}";
  EXPECT_FALSE(TryParseNodeList(provinces, groups, false));
  // Both failed parses left the list exactly as it was.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].nodes.size(), 1u);
  // Within the bounds the parse goes ahead, and the 广东 object joins the existing group as its
  // second node.
  EXPECT_EQ(TryParseNodeList(R"({"data":[{"province":"广东"},0]})", groups, false), 2);
  EXPECT_EQ(groups[0].nodes.size(), 2u);
}

TEST_F(DownloadTest, AStopEndsAWaitingDownloadAndLeavesTheCatalogueAlone) {
  std::stop_source stop;
  // A stop requested before the call ends the download before any request reaches the service.
  stop.request_stop();
  EXPECT_EQ(Run(stop.get_token()).error, DownloadError::Stopped);
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::NodeList), 0);  // nothing was asked

  // A service that never answers: the stop ends the transfer it waits in.
  service_.SetBehaviour(demo::Endpoint::NodeList, {.hang = true});
  std::stop_source later;
  // The stopper waits until the service has received the request, so the stop lands while the
  // transfer is waiting for an answer that never comes.
  std::thread stopper([&] {
    while (service_.RequestCount(demo::Endpoint::NodeList) == 0) std::this_thread::yield();
    later.request_stop();
  });
  const DownloadOutcome outcome = Run(later.get_token());
  stopper.join();
  EXPECT_EQ(outcome.error, DownloadError::Stopped);
  // A stopped download merges nothing, so the catalogue stays empty.
  EXPECT_TRUE(catalogue_.groups.empty());
}

}  // namespace
}  // namespace dudivizo::catalogue
