#pragma once
// One table of a node's fields and where each travels: the service's reply,
// the account's two files (node list and state) and the selection kept in
// pz.ini. Adding a field is one line of the table.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "catalogue/node.h"

namespace dudivizo::service {
class JsonDocument;
}

namespace dudivizo::catalogue {

using NodeMember =
    std::variant<std::string Node::*, int64_t Node::*, int32_t Node::*, LinkState Node::*>;

struct NodeField {
  const char* json;    // member name in the reply and the files; nullptr: neither
  bool inReply;        // the service sends it; else only the account's files carry it
  bool lowered;        // kept in lower case when read from JSON
  const char* iniKey;  // key in pz.ini's selection section
  int iniPosition;     // the keys are written in this order
  NodeMember member;
};

// Every field, in the order of the JSON node object.
std::span<const NodeField> NodeFields();
// The fields in the order of the selection keys.
std::span<const NodeField* const> SelectionFields();

// The field's value as text: numbers in decimal.
std::string FieldText(const NodeField& field, const Node& node);
// Sets the field from text: numbers read as the text-to-integer rule reads them.
void SetFieldFromText(const NodeField& field, Node& node, std::string_view text);

// Reads the JSON fields of the node at `prefix` ("data[3]." or "") of `doc`:
// those of the reply, and those only the files carry when `withLocalFields`.
// Texts are read as text, numbers from a number or a text.
void ReadNodeJson(const service::JsonDocument& doc, const std::string& prefix, Node& node,
                  bool withLocalFields);
// Appends the node object of the files: every JSON field, each value a string.
void AppendNodeJson(const Node& node, std::string& out);

}  // namespace dudivizo::catalogue
