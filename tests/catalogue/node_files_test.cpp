/*
 * Tests how the node list file and the state file are saved and loaded. They check the exact
 * GBK-encoded compact JSON written, and compare the direct writer byte for byte with output built
 * through service::JsonDocument. They also check which fields survive a save and load and which
 * come back reset, and what happens to damaged, oversized, missing or unopenable files. Each test
 * gets a fresh temporary directory and an empty catalogue, and both file paths are derived from
 * that directory and the name "demo".
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include <random>

#include "catalogue/node_files.h"
#include "platform/gbk.h"
#include "service/json_document.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace dudivizo::catalogue {
namespace {

// The envelope the reference list starts from; its "data" is an empty string, which is also what
// the written file keeps when no node is appended.
constexpr char kTemplate[] = R"({"msg": "\u6210\u529f", "code": 200, "data": ""})";

// The files as a JSON document builds them, one document per node: the
// reference the direct writer must equal byte for byte.
std::string DocumentNodeJson(const Node& n) {
  // Every value goes in through setMember as text, numbers via std::to_string, so each member of a
  // node comes out as a JSON string, as the expected files show.
  service::JsonDocument d;
  d.parse("{}");
  d.setMember("province", n.province, false);
  d.setMember("city", n.city, false);
  d.setMember("domain", n.domain, false);
  d.setMember("isp", n.isp, false);
  d.setMember("url", n.url, false);
  d.setMember("update_time", std::to_string(n.update_time), false);
  d.setMember("status", std::to_string(n.status), false);
  d.setMember("YanChi", std::to_string(n.YanChi), false);
  d.setMember("ShouCang", std::to_string(n.ShouCang), false);
  return d.toText();
}

// Nodes with status -1 are left out; the rest are appended to "data" in group order, then node
// order, which is the order the direct writer must follow too.
std::string DocumentNodeList(const Groups& groups) {
  service::JsonDocument d;
  d.parse(kTemplate);
  for (const NodeGroup& g : groups) {
    for (const Node& n : g.nodes) {
      if (n.status != -1) d.append(DocumentNodeJson(n), "data", true);
    }
  }
  return d.toText();
}

// Sets linkState, connectCount and seenStamp so the tests can show that none of them is written.
// status keeps its default, which the expected file shows as "0".
Node Sample() {
  Node n;
  n.province = "广东";
  n.city = "深圳";
  n.domain = "gd-sz1.vpn.example";
  n.isp = "电信";
  n.url = "http://gd-sz1.vpn.example/";
  n.update_time = 1591424475;
  n.YanChi = 35;
  n.ShouCang = 1;
  n.linkState = LinkState::Connected;
  n.connectCount = 7;
  n.seenStamp = 99;
  return n;
}

class NodeFiles : public ::testing::Test {
 protected:
  // The paths name files that dir_.Read sees as demo_JieDianLieBiao.BIN and demo_DangQian.bin.
  std::string ListFile() const { return NodeListPath(dir_.path(), "demo"); }
  std::string StateFile() const { return StatePath(dir_.path(), "demo"); }
  testing::TempDir dir_;
  NodeCatalogue catalogue_;
};

TEST_F(NodeFiles, NodeListFileIsCompactGbkJsonWithStringValues) {
  AddNode(catalogue_.groups, Sample());
  Node gone = Sample();
  gone.domain = "gone";
  gone.status = -1;
  // This second node has status -1, so the expected file holds only the first one.
  AddNode(catalogue_.groups, gone);
  ASSERT_TRUE(SaveNodeFile(catalogue_, ListFile()));
  EXPECT_EQ(dir_.Read("demo_JieDianLieBiao.BIN"),
            platform::Utf8ToGbk(
                R"({"msg":"成功","code":200,"data":[{"province":"广东","city":"深圳",)"
                R"("domain":"gd-sz1.vpn.example","isp":"电信","url":"http://gd-sz1.vpn.example/",)"
                R"("update_time":"1591424475","status":"0","YanChi":"35","ShouCang":"1"}]})"));
  // The single-node writer must equal the document form exactly, not only the whole list.
  EXPECT_EQ(NodeToJson(Sample()), DocumentNodeJson(Sample()));
}

TEST_F(NodeFiles, AllAbandonedGivesEmptyDataThatReadsBackEmpty) {
  Node gone = Sample();
  gone.status = -1;
  AddNode(catalogue_.groups, gone);
  ASSERT_TRUE(SaveNodeFile(catalogue_, ListFile()));
  // With every node abandoned, "data" stays the template's empty string rather than becoming an
  // empty array.
  EXPECT_EQ(dir_.Read("demo_JieDianLieBiao.BIN"),
            platform::Utf8ToGbk(R"({"msg":"成功","code":200,"data":""})"));
  LoadNodeFile(catalogue_, ListFile());
  EXPECT_TRUE(catalogue_.groups.empty());
}

TEST_F(NodeFiles, DirectWriterEqualsTheDocumentOnRandomNodes) {
  // A fixed seed makes every round repeatable, so a failing round number can be rerun.
  std::mt19937 random(7);
  // The pieces cover quotes, backslash, control characters, "</", blanks, braces and non-ASCII
  // text, so escaping in the direct writer is exercised.
  const std::vector<std::string> pieces = {"a",    "广东", "'", "\\", "\"", "\n", "\t",
                                           "\x01", "</",   " ", "é",  "Z",  "{",  "}"};
  auto text = [&] {
    std::string s;
    for (int i = std::uniform_int_distribution<int>(0, 6)(random); i > 0; --i)
      s += pieces[random() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 50; ++round) {
    Groups groups;
    for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i) {
      Node n;
      // One node in three goes to the same province, so several nodes share one group.
      n.province = random() % 3 == 0 ? "北京" : text();
      n.city = text();
      n.domain = text();
      n.isp = text();
      n.url = text();
      // Multiplication binds before the shift, so values of either sign are scaled by 2^20. That
      // carries them well beyond 32 bits while staying within int64_t.
      n.update_time = static_cast<int64_t>(random()) * (random() % 2 ? -1 : 1) << 20;
      // status spans -1 to 2, so roughly a quarter of the nodes are abandoned and must be skipped
      // by both writers.
      n.status = static_cast<int32_t>(random() % 4) - 1;
      n.YanChi = static_cast<int32_t>(random() % 300) - 5;
      n.ShouCang = static_cast<int32_t>(random() % 2);
      AddNode(groups, n);
    }
    ASSERT_EQ(NodeListText(groups), DocumentNodeList(groups)) << "round " << round;
  }
}

TEST_F(NodeFiles, FavouritesAndLatencySurviveARestartConnectionCountsDoNot) {
  Node upper = Sample();
  upper.domain = "UPPER.Example";
  upper.url = "HTTP://X/";
  AddNode(catalogue_.groups, Sample());
  AddNode(catalogue_.groups, upper);
  ASSERT_TRUE(SaveNodeFile(catalogue_, ListFile()));
  // Loading into a catalogue that already holds these groups still gives one group of two nodes:
  // the load replaces the groups rather than adding to them.
  LoadNodeFile(catalogue_, ListFile());
  ASSERT_EQ(catalogue_.groups.size(), 1u);
  const auto& nodes = catalogue_.groups[0].nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].YanChi, 35);
  EXPECT_EQ(nodes[0].ShouCang, 1);
  EXPECT_EQ(nodes[0].update_time, 1591424475);
  // Connection count, seen stamp and link state are not in the file and come back at their
  // defaults.
  EXPECT_EQ(nodes[0].connectCount, 0);
  EXPECT_EQ(nodes[0].seenStamp, 0);
  EXPECT_EQ(nodes[0].linkState, LinkState::Disconnected);
  // Upper-case domain and url come back lowered.
  EXPECT_EQ(nodes[1].domain, "upper.example");
  EXPECT_EQ(nodes[1].url, "http://x/");
}

TEST_F(NodeFiles, TextsGbkCannotHoldSurviveASaveAndALoad) {
  // From the service's \u escapes, and from bytes that were not GBK.
  Node n = Sample();
  // Texts that GBK cannot encode must come back byte for byte after a save and a load.
  n.city = "กรุงเทพ \xF0\x9F\x98\x80";
  n.isp = "\xEF\xBF\xBD";
  AddNode(catalogue_.groups, n);
  ASSERT_TRUE(SaveNodeFile(catalogue_, ListFile()));
  LoadNodeFile(catalogue_, ListFile());
  ASSERT_EQ(catalogue_.groups.size(), 1u);
  ASSERT_EQ(catalogue_.groups[0].nodes.size(), 1u);
  EXPECT_EQ(catalogue_.groups[0].nodes[0].city, n.city);
  EXPECT_EQ(catalogue_.groups[0].nodes[0].isp, n.isp);

  CurrentState state;
  state.current = n;
  // The same holds for the state file, both in the current node and in the reconnect settings.
  state.reconnect.HF_WangKa = "Ethernet \xF0\x9F\x98\x80";
  ASSERT_TRUE(SaveStateFile(state, StateFile()));
  CurrentState loaded;
  ASSERT_EQ(LoadStateFile(loaded, StateFile()), FileLoad::Read);
  EXPECT_EQ(loaded.current.city, n.city);
  EXPECT_EQ(loaded.reconnect.HF_WangKa, state.reconnect.HF_WangKa);
}

// A damaged file gives an empty catalogue and goes aside as "<name>.bad",
// byte for byte, so that the next save cannot take its favourites; where
// it cannot go aside it is kept, to be left alone.
TEST_F(NodeFiles, DamagedNodeListFilesGoAsideAndGiveAnEmptyCatalogue) {
  const std::string whole = platform::Utf8ToGbk(
      R"({"msg":"成功","code":200,"data":[{"province":"广东","city":"深圳","ShouCang":"1"}]})");
  // Where a damaged list file is moved to.
  const std::string bad = ListFile() + kSetAsideSuffix;
  struct Case {
    const char* name;
    std::string bytes;
    FileLoad load;
  };
  const std::vector<Case> cases = {
      {"empty", "", FileLoad::SetAside},
      {"truncated", whole.substr(0, whole.size() / 2), FileLoad::SetAside},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12), FileLoad::SetAside},
      {"a NUL byte", whole.substr(0, 20) + '\0' + whole.substr(20), FileLoad::SetAside},
      {"a number beyond a double", R"({"data":[{"province":"a","YanChi":1e999}]})",
       FileLoad::SetAside},
      {"not an object", "[1,2,3]", FileLoad::Read},  // JSON, if with nothing in it
  };
  for (const Case& c : cases) {
    // A node is added before each load, so an empty result shows the load cleared the catalogue.
    AddNode(catalogue_.groups, Sample());
    dir_.Write("demo_JieDianLieBiao.BIN", c.bytes);
    EXPECT_EQ(LoadNodeFile(catalogue_, ListFile()), c.load) << c.name;
    EXPECT_TRUE(catalogue_.groups.empty()) << c.name;
    if (c.load == FileLoad::SetAside) {
      EXPECT_FALSE(std::filesystem::exists(ListFile())) << c.name;
      EXPECT_EQ(dir_.Read("demo_JieDianLieBiao.BIN.bad"), c.bytes) << c.name;
      // The set-aside copy is removed so the next case can set its file aside again; an existing
      // copy blocks that, as the last case shows.
      std::filesystem::remove(bad);
    }
  }
  AddNode(catalogue_.groups, Sample());
  EXPECT_EQ(LoadNodeFile(catalogue_, dir_.File("missing.BIN")), FileLoad::Missing);
  EXPECT_TRUE(catalogue_.groups.empty());

  // A file beyond the limit is not read at all (a sparse file: no disk used).
  dir_.Write("demo_JieDianLieBiao.BIN", whole);
  // A sparse file one byte over the limit; its set-aside copy is what the final check measures by
  // size.
  ASSERT_EQ(::truncate(ListFile().c_str(), static_cast<off_t>(kMaxNodeFileBytes) + 1), 0);
  AddNode(catalogue_.groups, Sample());
  EXPECT_EQ(LoadNodeFile(catalogue_, ListFile()), FileLoad::SetAside);
  EXPECT_TRUE(catalogue_.groups.empty());

  // An earlier damaged copy is never replaced: the new one stays where it is.
  dir_.Write("demo_JieDianLieBiao.BIN", "{");
  // Because the oversized copy still lies at the ".bad" path, this damaged file is kept in place
  // rather than moved.
  EXPECT_EQ(LoadNodeFile(catalogue_, ListFile()), FileLoad::Kept);
  EXPECT_EQ(dir_.Read("demo_JieDianLieBiao.BIN"), "{");
  EXPECT_EQ(std::filesystem::file_size(bad), kMaxNodeFileBytes + 1);
}

// A process out of descriptors cannot tell a whole file from a damaged one:
// both files stay where they are, byte for byte, and are not written over.
TEST_F(NodeFiles, FilesThatCannotBeOpenedForWantOfDescriptorsAreKept) {
  const std::string list = platform::Utf8ToGbk(
      R"({"msg":"成功","code":200,"data":[{"province":"广东","city":"深圳","ShouCang":"1"}]})");
  const std::string state = R"({"data":{"domain":"gd.vpn"},"PenZhi":{"MuoShi":3}})";
  dir_.Write("demo_JieDianLieBiao.BIN", list);
  dir_.Write("demo_DangQian.bin", state);
  CurrentState current;
  {
    // While no descriptor is free, both loads report Kept and both saves fail; the checks after
    // the scope show nothing moved, overwritten or left behind.
    testing::NoFreeDescriptors full;
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(LoadNodeFile(catalogue_, ListFile()), FileLoad::Kept);
    EXPECT_EQ(LoadStateFile(current, StateFile()), FileLoad::Kept);
    AddNode(catalogue_.groups, Sample());
    EXPECT_FALSE(SaveNodeFile(catalogue_, ListFile()));
    EXPECT_FALSE(SaveStateFile(current, StateFile()));
  }
  EXPECT_EQ(dir_.Read("demo_JieDianLieBiao.BIN"), list);
  EXPECT_EQ(dir_.Read("demo_DangQian.bin"), state);
  EXPECT_FALSE(std::filesystem::exists(ListFile() + kSetAsideSuffix));
  EXPECT_FALSE(std::filesystem::exists(StateFile() + kSetAsideSuffix));
  // Exactly the two original files remain, so a failed save leaves no stray file either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);

  // Once descriptors are free again, the same untouched files read normally.
  EXPECT_EQ(LoadNodeFile(catalogue_, ListFile()), FileLoad::Read);
  EXPECT_EQ(LoadStateFile(current, StateFile()), FileLoad::Read);
  EXPECT_EQ(current.current.domain, "gd.vpn");
}

TEST_F(NodeFiles, StateFileCarriesTheCurrentNodeAndPenZhi) {
  CurrentState state;
  state.current = Sample();
  state.MuoShi = Protocol::SSTP;
  state.YinChang = true;
  state.reconnect.ChongLian = true;
  state.reconnect.CL_JianGe = 120;
  state.reconnect.HuiFu = true;
  state.reconnect.HF_WangKa = "以太网 \"2\"";
  state.reconnect.lastConnectTick = 5000;
  // lastConnectTick and ipText are set but do not appear in the expected file.
  state.ipText = "1.2.3.4";
  ASSERT_TRUE(SaveStateFile(state, StateFile()));
  EXPECT_EQ(dir_.Read("demo_DangQian.bin"),
            platform::Utf8ToGbk(
                R"({"msg":"成功","code":200,"data":{"province":"广东","city":"深圳",)"
                R"("domain":"gd-sz1.vpn.example","isp":"电信","url":"http://gd-sz1.vpn.example/",)"
                R"("update_time":"1591424475","status":"0","YanChi":"35","ShouCang":"1"},)"
                R"("PenZhi":{"MuoShi":5,"YinChang":1,"KaiQi":0,"ChongLian":1,"CL_JianGe":120,)"
                R"("GengHuan":0,"HuiFu":1,"HF_WangKa":"以太网 \"2\""}})"));

  CurrentState read;
  // Preset values show which fields the load overwrites: seenStamp is absent from the file and
  // stays 42, while connectCount is reset to 0.
  read.current.seenStamp = 42;
  read.current.connectCount = 9;
  ASSERT_EQ(LoadStateFile(read, StateFile()), FileLoad::Read);
  Node expected = Sample();
  expected.linkState = LinkState::Disconnected;
  expected.connectCount = 0;
  expected.seenStamp = 42;  // not in the file: kept
  EXPECT_EQ(read.current, expected);
  EXPECT_EQ(read.MuoShi, Protocol::SSTP);
  EXPECT_TRUE(read.YinChang);
  EXPECT_TRUE(read.reconnect.ChongLian);
  EXPECT_EQ(read.reconnect.CL_JianGe, 120);
  EXPECT_TRUE(read.reconnect.HuiFu);
  EXPECT_EQ(read.reconnect.HF_WangKa, "以太网 \"2\"");
  EXPECT_EQ(read.reconnect.lastConnectTick, 0);
}

TEST_F(NodeFiles, StateFileReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    FileLoad load;
    int32_t muoShi;
    int32_t interval;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {"MuoShi 0 reads as 1", R"({"data":{},"PenZhi":{"MuoShi":0,"CL_JianGe":-7}})", FileLoad::Read,
       1, -7, ""},
      {"no PenZhi", R"({"data":{"domain":"GD.VPN"}})", FileLoad::Read, 1, 0, "gd.vpn"},
      {"no data", R"({"PenZhi":{"MuoShi":3,"CL_JianGe":999999}})", FileLoad::Read, 3, 999999, ""},
      {"unparsable", R"({"data":)", FileLoad::SetAside, 8, 8, "kept"},
      {"empty", "", FileLoad::SetAside, 8, 8, "kept"},
  };
  for (const Case& c : cases) {
    CurrentState state;
    // A preset that matches no protocol makes any change by the load visible.
    state.MuoShi = Protocol{8};  // a number no protocol has
    state.reconnect.CL_JianGe = 8;
    state.current.domain = "kept";
    dir_.Write("demo_DangQian.bin", c.text);
    EXPECT_EQ(LoadStateFile(state, StateFile()), c.load) << c.name;
    if (c.load == FileLoad::SetAside) {
      EXPECT_EQ(dir_.Read("demo_DangQian.bin.bad"), c.text) << c.name;
      std::filesystem::remove(StateFile() + kSetAsideSuffix);
    }
    EXPECT_EQ(static_cast<int32_t>(state.MuoShi), c.muoShi) << c.name;
    EXPECT_EQ(state.reconnect.CL_JianGe, c.interval) << c.name;
    EXPECT_EQ(state.current.domain, c.domain) << c.name;
  }
}

}  // namespace
}  // namespace dudivizo::catalogue
