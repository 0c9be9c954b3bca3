// The IP-information answer: the markers' text and its cleaning.
// Input: an answer, then (after NULs) a start and an end marker.

#include <cstdint>
#include <string>

#include "connection/link_rules.h"
#include "fuzz_support.h"

using namespace dudivizo;

namespace {

void CheckBetween(std::string_view text, std::string_view start, std::string_view end) {
  const std::string between = connection::TextBetween(text, start, end);
  const size_t from = text.find(start);
  if (from == std::string_view::npos) {
    FUZZ_REQUIRE(between.empty());
    return;
  }
  const size_t begin = from + start.size();
  if (text.find(end, begin) == std::string_view::npos) {
    FUZZ_REQUIRE(between.empty());
    return;
  }
  // The text right after the first start marker, up to the first end marker.
  FUZZ_REQUIRE(text.substr(begin, between.size()) == between);
  FUZZ_REQUIRE(text.substr(begin + between.size(), end.size()) == end);
  if (!end.empty()) FUZZ_REQUIRE((between + std::string(end)).find(end) == between.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), 3);
  const connection::IpInfo info = connection::ParseIpInfo(fields[0]);
  for (const std::string* text : {&info.address, &info.location}) {
    FUZZ_REQUIRE(text->find('-') == std::string::npos);
    FUZZ_REQUIRE(text->size() <= fields[0].size() * 3);
  }
  CheckBetween(fields[0], "<ip>", "</ip>");
  CheckBetween(fields[0], fields[1], fields[2]);
  return 0;
}
