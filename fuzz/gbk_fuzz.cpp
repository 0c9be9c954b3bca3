// GBK to UTF-8 and back: every output is well-formed in its character set,
// and a text that went through once comes back unchanged.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/gbk.h"

using namespace dudivizo;

namespace {

// Whether `s` is well-formed UTF-8 of code points in the BMP without surrogates,
// which is all GBK can map to.
bool IsBmpUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);

  // The input as GBK bytes.
  const std::string utf8 = platform::GbkToUtf8(input);
  FUZZ_REQUIRE(IsBmpUtf8(utf8));
  const std::string gbk = platform::Utf8ToGbk(utf8);
  FUZZ_REQUIRE(platform::GbkToUtf8(gbk) == utf8 || utf8.find("\xEF\xBF\xBD") != std::string::npos);
  // Valid GBK comes back byte for byte.
  if (utf8.find("\xEF\xBF\xBD") == std::string::npos) FUZZ_REQUIRE(gbk == input);

  // The input as UTF-8 text: the result is valid GBK, and stable from then on.
  const std::string encoded = platform::Utf8ToGbk(input);
  FUZZ_REQUIRE(encoded.size() <= input.size() * 2);
  const std::string decoded = platform::GbkToUtf8(encoded);
  FUZZ_REQUIRE(decoded.find("\xEF\xBF\xBD") == std::string::npos);
  FUZZ_REQUIRE(platform::Utf8ToGbk(decoded) == encoded);
  return 0;
}
