// The .ico reader: broken icon data gives no picture, never a read past it.

#include <cstdint>

#include "fuzz_support.h"
#include "ui/pictures.h"

using namespace dudivizo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto picture = ui::DecodeIco(fuzz::AsText(data, size));
  if (!picture) return 0;
  FUZZ_REQUIRE(picture->width > 0 && picture->width <= 256);
  FUZZ_REQUIRE(picture->height > 0 && picture->height <= 256);
  FUZZ_REQUIRE(picture->rgba.size() == static_cast<size_t>(picture->width) * picture->height * 4);
  // The pixels come from the file: there are at least as many bytes as pixels.
  FUZZ_REQUIRE(picture->rgba.size() <= size);
  return 0;
}
