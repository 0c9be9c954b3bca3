#include "ui/tray_icon.h"

#include "platform/gbk.h"

namespace dudivizo::ui {

std::string TrayTip(std::string_view text) {
  constexpr size_t kMaxBytes = 127;
  const std::string gbk = platform::Utf8ToGbk(text);
  if (gbk.size() <= kMaxBytes) return std::string(text);
  size_t end = 0;
  while (end < gbk.size()) {
    // A byte of 0x81 or more leads a two-byte character.
    const size_t length = static_cast<unsigned char>(gbk[end]) >= 0x81 ? 2 : 1;
    if (end + length > kMaxBytes) break;
    end += length;
  }
  return platform::GbkToUtf8(std::string_view(gbk).substr(0, end));
}

}  // namespace dudivizo::ui
