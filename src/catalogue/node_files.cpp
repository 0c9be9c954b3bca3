#include "catalogue/node_files.h"

#include "catalogue/download.h"
#include "catalogue/node_fields.h"
#include "platform/file.h"
#include "platform/gbk.h"
#include "platform/text.h"
#include "service/json_document.h"

namespace dudivizo::catalogue {
namespace {

// Both files start from this text and extend it.
constexpr char kTemplate[] = R"({"msg": "\u6210\u529f", "code": 200, "data": ""})";
// What the template's members give as compact text, ahead of the node array.
constexpr char kListHead[] = R"({"msg":"成功","code":200,"data":)";

// A damaged file goes aside, never over an earlier damaged one.
FileLoad SetAside(const std::string& path) {
  return platform::RenameNoReplace(path, path + kSetAsideSuffix) ? FileLoad::SetAside
                                                                 : FileLoad::Kept;
}

FileLoad ReadGbkFile(const std::string& path, std::string& text) {
  platform::FileContents file = platform::ReadFileBytes(path, kMaxNodeFileBytes);
  if (file.status == platform::ReadStatus::Missing) return FileLoad::Missing;
  // Nothing is known about a file that could not even be opened.
  if (file.status == platform::ReadStatus::Unavailable) return FileLoad::Kept;
  if (file.status != platform::ReadStatus::Ok) return SetAside(path);
  text = platform::GbkToUtf8(file.bytes);
  return FileLoad::Read;
}

// Characters GBK cannot hold are kept as JSON escapes rather than lost.
bool WriteGbkFile(const std::string& path, const std::string& text) {
  return platform::WriteFileAtomic(path, platform::Utf8ToGbkJson(text));
}

}  // namespace

std::string NodeListPath(const std::string& dataDirectory, const std::string& userName) {
  return dataDirectory + userName + "_JieDianLieBiao.BIN";
}

std::string StatePath(const std::string& dataDirectory, const std::string& userName) {
  return dataDirectory + userName + "_DangQian.bin";
}

std::string NodeToJson(const Node& node) {
  std::string out;
  AppendNodeJson(node, out);
  return out;
}

std::string NodeListText(const Groups& groups) {
  // Written directly rather than through a document per node: the bytes are
  // the same, and a hundred thousand nodes take a fraction of the time.
  std::string out = kListHead;
  const size_t head = out.size();
  for (const NodeGroup& group : groups) {
    for (const Node& node : group.nodes) {
      if (node.status == -1) continue;
      out.push_back(out.size() == head ? '[' : ',');
      AppendNodeJson(node, out);
    }
  }
  out.append(out.size() == head ? "\"\"}" : "]}");
  return out;
}

bool SaveNodeFile(NodeCatalogue& catalogue, const std::string& path) {
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
    text = NodeListText(catalogue.groups);
  }
  return WriteGbkFile(path, text);
}

FileLoad LoadNodeFile(NodeCatalogue& catalogue, const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
  catalogue.ClearCatalogue();
  std::string text;
  const FileLoad read = ReadGbkFile(path, text);
  if (read != FileLoad::Read) return read;
  // A list that does not parse leaves the catalogue as it was: empty.
  return TryParseNodeList(text, catalogue.groups, true) ? FileLoad::Read : SetAside(path);
}

std::string StateText(const CurrentState& state) {
  service::JsonDocument doc;
  doc.parse(kTemplate);
  doc.setMember("data", NodeToJson(state.current), true);
  service::JsonDocument settings;
  settings.parse("{}");
  const ReconnectSettings& r = state.reconnect;
  settings.setInt("MuoShi", static_cast<int32_t>(state.MuoShi));
  settings.setInt("YinChang", state.YinChang ? 1 : 0);
  settings.setInt("KaiQi", r.KaiQi ? 1 : 0);
  settings.setInt("ChongLian", r.ChongLian ? 1 : 0);
  settings.setInt("CL_JianGe", r.CL_JianGe);
  settings.setInt("GengHuan", r.GengHuan ? 1 : 0);
  settings.setInt("HuiFu", r.HuiFu ? 1 : 0);
  settings.setText("HF_WangKa", r.HF_WangKa);
  doc.setMember("PenZhi", settings.toText(), true);
  return doc.toText();
}

bool SaveStateFile(const CurrentState& state, const std::string& path) {
  return WriteGbkFile(path, StateText(state));
}

FileLoad LoadStateFile(CurrentState& state, const std::string& path) {
  std::string text;
  const FileLoad read = ReadGbkFile(path, text);
  if (read != FileLoad::Read) return read;
  return StateFromText(state, text) ? FileLoad::Read : SetAside(path);
}

bool StateFromText(CurrentState& state, const std::string& text) {
  service::JsonDocument doc;
  if (!doc.parse(text)) return false;

  service::JsonDocument settings;
  settings.parse(doc.getJson("PenZhi"));  // a missing object reads as zeros
  state.MuoShi = static_cast<Protocol>(settings.getInt("MuoShi"));
  if (state.MuoShi == Protocol{}) state.MuoShi = Protocol::PPTP;
  state.YinChang = settings.getInt("YinChang") != 0;
  ReconnectSettings& r = state.reconnect;
  r.KaiQi = settings.getInt("KaiQi") != 0;
  r.ChongLian = settings.getInt("ChongLian") != 0;
  r.CL_JianGe = settings.getInt("CL_JianGe");
  r.GengHuan = settings.getInt("GengHuan") != 0;
  r.HuiFu = settings.getInt("HuiFu") != 0;
  r.HF_WangKa = settings.getText("HF_WangKa");

  service::JsonDocument data;
  data.parse(doc.getJson("data"));
  Node& n = state.current;
  ReadNodeJson(data, "", n, true);
  n.linkState = LinkState::Disconnected;
  n.connectCount = 0;
  return true;
}

}  // namespace dudivizo::catalogue
