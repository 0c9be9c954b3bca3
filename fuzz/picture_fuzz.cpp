// The PNG and JPEG decoding path: a PNG signature goes to the PNG decoder,
// everything else to the JPEG decoder, as the pictures' names would choose.

#include <cstdint>

#include "fuzz_support.h"
#include "ui/pictures.h"

using namespace dudivizo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const bool png = bytes.substr(0, 4) == "\x89PNG";
  const auto picture = png ? ui::DecodePng(bytes) : ui::DecodeJpeg(bytes);
  if (!picture) return 0;
  FUZZ_REQUIRE(picture->width > 0 && picture->width <= 8192);
  FUZZ_REQUIRE(picture->height > 0 && picture->height <= 8192);
  FUZZ_REQUIRE(picture->rgba.size() == static_cast<size_t>(picture->width) * picture->height * 4);
  return 0;
}
