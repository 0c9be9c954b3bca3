// The JSON document: parse, write back, and path reads as the catalogue and
// the account's files make them. Input: a JSON text, then (after NULs) up
// to eight more paths to read.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/json_document.h"

using namespace dudivizo;
using service::JsonDocument;

namespace {

// The reads the program makes of the service's replies and its own files.
const char* const kProgramPaths[] = {"code", "data", "PenZhi.MuoShi", "[0].city",
                                     "data[0]['province']"};
const char* const kNodeFields[] = {"province", "city",   "domain", "isp",
                                   "url",      "status", "YanChi", "update_time"};

// Reads `path` every way there is, checks what the reads have in common,
// and returns its JSON.
std::string ReadEveryWay(const JsonDocument& doc, std::string_view path) {
  const std::string json = doc.getJson(path);
  FUZZ_REQUIRE(doc.getText(path, true) == json);
  doc.getText(path);
  doc.getInt64(path);
  doc.getBool(path);
  doc.memberNames(path);
  // A dot-joined path and a bracket-aware one address the same value
  // unless the path starts with "[".
  if (!path.empty() && path.front() != '[') {
    FUZZ_REQUIRE(doc.has(path) == (!json.empty() && json != "null"));
  }
  const JsonDocument copy = doc.getDocument(path);
  FUZZ_REQUIRE(copy.toText() == (json.empty() ? "null" : json));
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), 9);
  JsonDocument doc;
  const bool parsed = doc.parse(std::string(fields[0]));
  const std::string text = doc.toText();
  if (!parsed) {
    FUZZ_REQUIRE(text == "null");
  } else {
    // The written text is JSON that reads back to itself.
    JsonDocument again;
    FUZZ_REQUIRE(again.parse(text));
    FUZZ_REQUIRE(again.toText() == text);
  }

  // The node list's walk: field after field of node after node.
  const int nodes = std::min(doc.count("data"), 8);
  for (int i = 0; i < nodes; ++i) {
    const std::string prefix = "data[" + std::to_string(i) + "].";
    for (const char* field : kNodeFields) {
      doc.getText(prefix + field);
      doc.getInt(prefix + field);
    }
  }
  std::vector<std::string_view> paths(std::begin(kProgramPaths), std::end(kProgramPaths));
  if (nodes > 0) paths.push_back("data[0].domain");
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!fields[i].empty()) paths.push_back(fields[i]);
  }
  std::vector<std::string> read;
  for (std::string_view path : paths) read.push_back(ReadEveryWay(doc, path));

  // What a path reads does not depend on what was read before it: a second
  // document reads the paths in the reverse order.
  JsonDocument other;
  other.parse(text);
  for (size_t i = paths.size(); i-- > 0;) FUZZ_REQUIRE(other.getJson(paths[i]) == read[i]);
  return 0;
}
