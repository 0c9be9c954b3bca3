// The real dudivizo program on a desktop of the test's own (Xvfb, a session
// bus and its accessibility bus), looked at as its user sees it: whether
// the fonts it draws with have the sign-in window's characters.

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/credentials.h"
#include "support/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::ui {
namespace {

using testing::Desktop;
using testing::Eventually;

// A fontconfig configuration that knows the fonts of `folder` alone, as a
// system on which only that font package is installed does; its path.
std::string FontsOnly(const testing::TempDir& dir, const std::string& folder) {
  dir.Write("fonts.conf",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
            "<fontconfig>\n  <dir>" +
                folder + "</dir>\n  <cachedir>" + dir.File("fontcache") +
                "</cachedir>\n</fontconfig>\n");
  return dir.File("fonts.conf");
}

// The font files the process `pid` has mapped: FreeType maps every font
// file it draws from, for as long as it uses it.
std::set<std::string> MappedFonts(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> fonts;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.ends_with(".ttf") || path.ends_with(".ttc") || path.ends_with(".otf"))
      fonts.insert(path);
  }
  return fonts;
}

struct CharSetFree {
  void operator()(FcCharSet* s) const { FcCharSetDestroy(s); }
};
using CharSet = std::unique_ptr<FcCharSet, CharSetFree>;

// Every character that some face of the font files `files` has a glyph for.
CharSet Coverage(const std::set<std::string>& files) {
  CharSet all(FcCharSetCreate());
  for (const std::string& file : files) {
    const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
    int faces = 1;
    for (int face = 0; face < faces; ++face) {
      FcPattern* font = FcFreeTypeQuery(name, face, nullptr, &faces);
      FcCharSet* covered = nullptr;
      if (font != nullptr && FcPatternGetCharSet(font, FC_CHARSET, 0, &covered) == FcResultMatch)
        FcCharSetMerge(all.get(), covered, nullptr);
      if (font != nullptr) FcPatternDestroy(font);
    }
  }
  return all;
}

// The characters of `texts` that `fonts` has no glyph for: each of them is
// drawn as a missing-glyph box. Blanks and control characters draw nothing.
std::string Uncovered(const std::vector<std::string>& texts, const FcCharSet* fonts) {
  std::string missing;
  for (const std::string& text : texts) {
    const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
    for (size_t at = 0; at < text.size();) {
      FcChar32 c = 0;
      const int length = FcUtf8ToUcs4(bytes + at, &c, static_cast<int>(text.size() - at));
      if (length <= 0) return missing + "(not UTF-8: " + text + ")";
      if (c > 0x20 && !FcCharSetHasChar(fonts, c)) missing += text.substr(at, length);
      at += static_cast<size_t>(length);
    }
  }
  return missing;
}

// A connection to the X display of a Desktop, to read what it shows.
class Screen {
 public:
  explicit Screen(const std::string& display) : x_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(x_) == 0)
      root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
  }
  ~Screen() { xcb_disconnect(x_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The pixels of the screen's rectangle, 0xRRGGBB each, row by row; none
  // when it cannot be read.
  std::vector<uint32_t> Pixels(int x, int y, int width, int height) const {
    std::vector<uint32_t> out;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
        xcb_get_image_reply(
            x_,
            xcb_get_image(x_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), ~0u),
            nullptr),
        &free);
    if (!image || xcb_get_image_data_length(image.get()) < width * height * 4) return out;
    const uint8_t* data = xcb_get_image_data(image.get());
    for (int i = 0; i < width * height; ++i)
      out.push_back(uint32_t{data[4 * i + 2]} << 16 | uint32_t{data[4 * i + 1]} << 8 | data[4 * i]);
    return out;
  }

 private:
  xcb_connection_t* x_;
  xcb_window_t root_ = 0;
};

uint8_t Red(uint32_t c) { return static_cast<uint8_t>(c >> 16); }
uint8_t Green(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
uint8_t Blue(uint32_t c) { return static_cast<uint8_t>(c); }
// The skin's accent, the buttons' face.
bool Orange(uint32_t c) { return Red(c) > 200 && Green(c) > 110 && Green(c) < 200 && Blue(c) < 90; }
int Count(const std::vector<uint32_t>& pixels, const std::function<bool(uint32_t)>& is) {
  int n = 0;
  for (uint32_t c : pixels) n += is(c) ? 1 : 0;
  return n;
}

// The pixels of the accessible object `name` in the window holding
// `windowHolding`, once it is on the screen; none when it never is.
std::vector<uint32_t> Drawn(const Desktop& desktop, const Screen& screen, pid_t pid,
                            const std::string& windowHolding, const std::string& name) {
  std::vector<uint32_t> pixels;
  Eventually(pid, [&] {
    std::optional<testing::AccessibilityBus::Object> object = desktop.Find(windowHolding, name);
    std::optional<std::array<int, 4>> box;
    if (object) box = desktop.bus().Extents(*object);
    if (box) pixels = screen.Pixels((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    return Count(pixels, Orange) > 0;  // painted: the face is the accent
  });
  return pixels;
}

// The sign-in window's texts drawn with only one font package installed.
// The check reads which font files the program draws from and whether
// they have every character the window shows; with a font without Chinese
// it finds the boxes.
TEST(DesktopLook, TheSignInWindowsTextsHaveGlyphsInTheFontsItDrawsWith) {
  const struct {
    const char* fonts;
    const char* folder;
    bool chinese;   // the package has Simplified Chinese
    bool required;  // scripts/setup installs it
  } packages[] = {
      {"fonts-wqy-microhei", "/usr/share/fonts/truetype/wqy", true, true},
      {"fonts-noto-cjk", "/usr/share/fonts/opentype/noto", true, false},
      {"fonts-dejavu-core", "/usr/share/fonts/truetype/dejavu", false, true},
  };
  for (const auto& p : packages) {
    SCOPED_TRACE(p.fonts);
    if (!std::filesystem::exists(p.folder)) {
      EXPECT_FALSE(p.required) << p.folder << " is missing";
      continue;
    }
    Desktop desktop;
    ASSERT_EQ(desktop.Problem(), "");
    Screen screen(desktop.Display());
    testing::TempDir dir;
    testing::LayOutProgram(dir, DUDIVIZO_BINARY, "127.0.0.1:9");  // never asked: no sign-in
    std::vector<std::string> env = desktop.Environment();
    env.push_back("FONTCONFIG_FILE=" + FontsOnly(dir, p.folder));
    const pid_t pid = testing::StartProgram(dir, env);
    ASSERT_GT(pid, 0);

    // Once the login button is on the screen, the whole window has been
    // drawn: one paint draws every control.
    ASSERT_GT(Count(Drawn(desktop, screen, pid, "记住密码", "登录"), Orange), 0);
    std::vector<std::string> shown = desktop.WindowHolding(pid, "记住密码");
    shown.push_back(account::kAccountPlaceholder);  // the empty boxes' hints
    shown.push_back(account::kPasswordPlaceholder);
    const std::set<std::string> fonts = MappedFonts(pid);
    ASSERT_FALSE(fonts.empty());
    for (const std::string& font : fonts) EXPECT_TRUE(font.starts_with(p.folder)) << font;
    const std::string missing = Uncovered(shown, Coverage(fonts).get());
    if (p.chinese) {
      EXPECT_EQ(missing, "");
    } else {
      EXPECT_NE(missing.find("记住密码"), std::string::npos) << missing;
    }
    EXPECT_EQ(testing::Terminate(pid), 0);
  }
}

}  // namespace
}  // namespace dudivizo::ui
