/*
 * Describes each Node member once in a table: its JSON name, whether the service's reply carries
 * it, whether it is lower-cased on reading, its pz.ini key and its write position. The other
 * functions walk this table and use std::visit on the member-pointer variant, so one generic body
 * covers text, 64-bit, 32-bit and enum members alike. Rows with a null json name (link state,
 * count, stamp) never reach JSON but still travel through pz.ini.
 */
#include "catalogue/node_fields.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "platform/text.h"
#include "service/json_document.h"

namespace dudivizo::catalogue {
namespace {

// clang-format off
const NodeField kFields[] = {
    // json           reply  lower  ini key     ini  member
    {"province",      true,  false, "省份",     0,   &Node::province},
    {"city",          true,  false, "城市",     1,   &Node::city},
    {"domain",        true,  true,  "域名",     2,   &Node::domain},
    {"isp",           true,  false, "运营商",   4,   &Node::isp},
    {"url",           true,  true,  "url",      3,   &Node::url},
    {"update_time",   true,  false, "最后时间", 5,   &Node::update_time},
    {"status",        true,  false, "状态",     6,   &Node::status},
    {"YanChi",        false, false, "延迟",     7,   &Node::YanChi},
    {"ShouCang",      false, false, "收藏",     8,   &Node::ShouCang},
    {nullptr,         false, false, "连接",     9,   &Node::linkState},
    {nullptr,         false, false, "计数",     10,  &Node::connectCount},
    {nullptr,         false, false, "时间",     11,  &Node::seenStamp},
};
// clang-format on

constexpr size_t kFieldCount = std::size(kFields);

// Orders pointers into the table by iniPosition. For example, "url" (position 3) ends up ahead of
// "isp" (position 4), though the table lists isp first. The positions 0 to 11 are all distinct, so
// an unstable sort still gives a single order.
std::array<const NodeField*, kFieldCount> InSelectionOrder() {
  std::array<const NodeField*, kFieldCount> order;
  for (size_t i = 0; i < kFieldCount; ++i) order[i] = &kFields[i];
  std::sort(order.begin(), order.end(),
            [](const NodeField* a, const NodeField* b) { return a->iniPosition < b->iniPosition; });
  return order;
}

}  // namespace

std::span<const NodeField> NodeFields() { return kFields; }

std::span<const NodeField* const> SelectionFields() {
  // This is built once, on the first call; the returned span refers to this static array, so it
  // stays valid for the whole run.
  static const std::array<const NodeField*, kFieldCount> order = InSelectionOrder();
  return order;
}

std::string FieldText(const NodeField& field, const Node& node) {
  return std::visit(
      [&node](auto member) -> std::string {
        using T = std::remove_cvref_t<decltype(node.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return node.*member;
        } else if constexpr (std::is_enum_v<T>) {
          // An enum is written as its underlying integer; LinkState::Connected gives "2".
          return std::to_string(static_cast<std::underlying_type_t<T>>(node.*member));
        } else {
          return std::to_string(node.*member);
        }
      },
      field.member);
}

// Integer and enum members go through TextToInt and a cast, and only int64_t members use
// TextToInt64. Whatever those functions return for bad text is stored as is.
void SetFieldFromText(const NodeField& field, Node& node, std::string_view text) {
  std::visit(
      [&node, text](auto member) {
        using T = std::remove_cvref_t<decltype(node.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          node.*member = std::string(text);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          node.*member = platform::TextToInt64(text);
        } else {
          node.*member = static_cast<T>(platform::TextToInt(text));
        }
      },
      field.member);
}

void ReadNodeJson(const service::JsonDocument& doc, const std::string& prefix, Node& node,
                  bool withLocalFields) {
  std::string path;
  for (const NodeField& field : kFields) {
    // Null-json fields never appear in JSON. YanChi and ShouCang are read only when
    // withLocalFields is set, since only the account's files hold them.
    if (field.json == nullptr || (!field.inReply && !withLocalFields)) continue;
    // The path buffer is reused; with prefix "data[3]." the domain field reads "data[3].domain".
    path.assign(prefix).append(field.json);
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(node.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Only domain and url are marked lowered, so only they are folded to lower case here.
            node.*member =
                field.lowered ? platform::AsciiLower(doc.getText(path)) : doc.getText(path);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // 64-bit members are parsed from the text form rather than through getInt.
            node.*member = platform::TextToInt64(doc.getText(path));
          } else {
            node.*member = static_cast<T>(doc.getInt(path));
          }
        },
        field.member);
  }
}

void AppendNodeJson(const Node& node, std::string& out) {
  out.push_back('{');
  for (const NodeField& field : kFields) {
    if (field.json == nullptr) continue;
    // A comma goes before every member except the first. The first member is recognised because
    // the brace just pushed is still the last character. Text already in `out` ahead of the brace
    // is left untouched.
    if (out.back() != '{') out.push_back(',');
    out.push_back('"');
    out.append(field.json);
    out.append("\":");
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(node.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            service::WriteJsonString(node.*member, out);  // no copy of the text
          } else {
            // Numbers are quoted as well: a status of -1 becomes "-1".
            service::WriteJsonString(FieldText(field, node), out);
          }
        },
        field.member);
  }
  out.push_back('}');
}

}  // namespace dudivizo::catalogue
