// Text to integer and the small text helpers every parser relies on.
// Input: a text, then (after a NUL) a separator or needle.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"

using namespace dudivizo;

namespace {

void CheckIntegers(std::string_view text) {
  const int64_t wide = platform::TextToInt64(text);
  const int32_t narrow = platform::TextToInt(text);
  // Both saturate, so the narrow reading is the wide one clamped to its range.
  const int64_t clamped = std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max());
  FUZZ_REQUIRE(narrow == clamped);
  // A number's own decimal text reads back as the number.
  FUZZ_REQUIRE(platform::TextToInt64(std::to_string(wide)) == wide);
  FUZZ_REQUIRE(platform::TextToInt(std::to_string(narrow)) == narrow);
}

void CheckCase(std::string_view text, std::string_view needle) {
  const std::string lower = platform::AsciiLower(text);
  const std::string upper = platform::AsciiUpper(text);
  FUZZ_REQUIRE(lower.size() == text.size() && upper.size() == text.size());
  FUZZ_REQUIRE(platform::EqualsIgnoreAsciiCase(lower, upper));
  FUZZ_REQUIRE(platform::EqualsIgnoreAsciiCase(text, lower));
  const size_t at = platform::FindIgnoreAsciiCase(text, needle);
  FUZZ_REQUIRE(at == lower.find(platform::AsciiLower(needle)));
}

void CheckPieces(std::string_view text, std::string_view separator) {
  const std::string_view trimmed = platform::Trim(text);
  FUZZ_REQUIRE(platform::Trim(trimmed) == trimmed);
  FUZZ_REQUIRE(text.find(trimmed) != std::string_view::npos);

  const std::vector<std::string> pieces = platform::Split(text, separator);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(pieces[i]);
  }
  FUZZ_REQUIRE(joined == text);
  if (!separator.empty()) {
    const std::string replaced = platform::ReplaceAll(text, separator, "\x01");
    FUZZ_REQUIRE(replaced.size() + (pieces.size() - 1) * (separator.size() - 1) == text.size());
    FUZZ_REQUIRE(platform::ReplaceAll(text, separator, separator) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), 2);
  CheckIntegers(fields[0]);
  CheckCase(fields[0], fields[1]);
  CheckPieces(fields[0], fields[1]);
  return 0;
}
