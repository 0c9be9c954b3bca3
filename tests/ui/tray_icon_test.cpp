/*
 * Checks that TrayTip cuts a UTF-8 text so its GBK form takes at most 127 bytes without splitting
 * a character, and that the result is always a prefix of the input. Each case pairs a text with
 * the GBK length its tip must have.
 */
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include "platform/gbk.h"

namespace dudivizo::ui {
namespace {

TEST(TrayTip, AtMost127BytesOfGbkNeverThroughACharacter) {
  const struct {
    std::string text;
    size_t gbkBytes;  // of the tip
  } cases[] = {
      {"DudiviZO", 8},
      {std::string(200, 'a'), 127},
      {std::string(126, 'a') + "连接", 126},  // the character would end at byte 128
      {std::string(125, 'a') + "连接", 127},
      {std::string(100, 'a') + std::string(50, 'b'), 127},
  };
  for (const auto& c : cases) {
    const std::string tip = TrayTip(c.text);
    EXPECT_EQ(platform::Utf8ToGbk(tip).size(), c.gbkBytes) << c.text.size();
    EXPECT_TRUE(c.text.starts_with(tip)) << c.text.size();
  }
}

}  // namespace
}  // namespace dudivizo::ui
