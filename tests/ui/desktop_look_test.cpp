// The real dudivizo program on a desktop of the test's own (Xvfb, a session
// bus and its accessibility bus), looked at as its user sees it: whether
// the fonts it draws with have the sign-in window's characters, and how it
// asks a window manager to frame the second copy's notice.

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A connection to the X display of a Desktop, to read what it shows and
// what its windows ask of a window manager.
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

  // The top-level window of the process `pid` titled `title`, or 0.
  xcb_window_t WindowOf(pid_t pid, const std::string& title) const {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(x_, xcb_query_tree(x_, root_), nullptr), &free);
    if (!tree) return 0;
    const xcb_window_t* windows = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      const std::vector<uint32_t> owner = Property(windows[i], "_NET_WM_PID");
      if (!owner.empty() && owner[0] == static_cast<uint32_t>(pid) &&
          Text(windows[i], "_NET_WM_NAME") == title)
        return windows[i];
    }
    return 0;
  }

  // The window's place on the screen and size: x, y, width, height.
  std::optional<std::array<int, 4>> Frame(xcb_window_t window) const {
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> g(
        xcb_get_geometry_reply(x_, xcb_get_geometry(x_, window), nullptr), &free);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&free)> at(
        xcb_translate_coordinates_reply(x_, xcb_translate_coordinates(x_, window, root_, 0, 0),
                                        nullptr),
        &free);
    if (!g || !at) return std::nullopt;
    return std::array<int, 4>{at->dst_x, at->dst_y, g->width, g->height};
  }

  // A property of 32-bit values (WM_NORMAL_HINTS, _MOTIF_WM_HINTS...); empty when unset.
  std::vector<uint32_t> Property(xcb_window_t window, const std::string& name) const {
    std::vector<uint32_t> values;
    const std::string bytes = Raw(window, name, 32);
    values.resize(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  std::string Text(xcb_window_t window, const std::string& name) const {
    return Raw(window, name, 8);
  }

 private:
  std::string Raw(xcb_window_t window, const std::string& name, int format) const {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
        xcb_intern_atom_reply(
            x_, xcb_intern_atom(x_, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
        &free);
    if (!atom || atom->atom == XCB_NONE) return "";
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> value(
        xcb_get_property_reply(
            x_, xcb_get_property(x_, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr),
        &free);
    if (!value || value->format != format) return "";
    // The value's length in bytes, whatever its format.
    return std::string(static_cast<const char*>(xcb_get_property_value(value.get())),
                       static_cast<size_t>(xcb_get_property_value_length(value.get())));
  }

  xcb_connection_t* x_;
  xcb_window_t root_ = 0;
};

uint8_t Red(uint32_t c) { return static_cast<uint8_t>(c >> 16); }
uint8_t Green(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
uint8_t Blue(uint32_t c) { return static_cast<uint8_t>(c); }
// The skin's accent, the buttons' face.
bool Orange(uint32_t c) { return Red(c) > 200 && Green(c) > 110 && Green(c) < 200 && Blue(c) < 90; }
// What no part of the skin is, nor any blend of its colours: the tick of a
// theme's OK icon, a greyish green.
bool Greenish(uint32_t c) { return Green(c) > Red(c) + 8 && Green(c) > Blue(c) + 8; }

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

// The instance guard's socket in the program's runtime folder `dir`, or "".
std::string GuardSocket(const testing::TempDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".sock") return entry.path();
  return "";
}

// What a window manager reads to frame a window: its size bounds
// (WM_NORMAL_HINTS: flags, x, y, width, height, then the minimum and
// maximum width and height) and the functions and decorations it allows
// (_MOTIF_WM_HINTS: flags, functions, decorations). Qt always allows the
// resize function there; the equal size bounds take it back.
constexpr uint32_t kMinSize = 1u << 4, kMaxSize = 1u << 5;
constexpr uint32_t kHasFunctions = 1u << 0, kHasDecorations = 1u << 1;
constexpr uint32_t kAll = 1u << 0, kMaximise = 1u << 4, kMaximiseButton = 1u << 6;

// The second copy's notice on a desktop whose theme puts icons on standard
// buttons (GNOME's and KDE's do): one fixed size, no way to maximise or
// resize it, and the skin's OK button without a theme's green tick.
TEST(DesktopLook, TheSecondCopysNoticeHasNoMaximiseButtonAndNoIconOnItsButton) {
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  Screen screen(desktop.Display());
  testing::TempDir dir;
  testing::LayOutProgram(dir, DUDIVIZO_BINARY, "127.0.0.1:9");
  const pid_t first = testing::StartProgram(dir);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Eventually(first, [&] { return !GuardSocket(dir).empty(); }));
  std::vector<std::string> env = desktop.Environment();
  env.push_back("XDG_CURRENT_DESKTOP=GNOME");
  const pid_t second = testing::StartProgram(dir, env);
  ASSERT_GT(second, 0);

  xcb_window_t notice = 0;
  ASSERT_TRUE(Eventually(second, [&] { return (notice = screen.WindowOf(second, "友情提醒:")); }));
  std::optional<std::array<int, 4>> frame;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(Eventually(second, [&] {
    if ((frame = screen.Frame(notice)))
      pixels = screen.Pixels((*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]);
    return Count(pixels, Orange) > 0;  // its button is drawn
  }));
  EXPECT_EQ(Count(pixels, Greenish), 0);

  const std::vector<uint32_t> size = screen.Property(notice, "WM_NORMAL_HINTS");
  ASSERT_GE(size.size(), 9u);
  EXPECT_EQ(size[0] & (kMinSize | kMaxSize), kMinSize | kMaxSize);
  EXPECT_EQ(size[5], size[7]);  // width: the least is the most
  EXPECT_EQ(size[6], size[8]);
  EXPECT_EQ(static_cast<int>(size[7]), (*frame)[2]);
  const std::vector<uint32_t> motif = screen.Property(notice, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  ASSERT_EQ(motif[0] & (kHasFunctions | kHasDecorations), kHasFunctions | kHasDecorations);
  EXPECT_EQ(motif[1] & (kAll | kMaximise), 0u) << std::hex << motif[1];
  EXPECT_EQ(motif[2] & (kAll | kMaximiseButton), 0u) << std::hex << motif[2];

  EXPECT_EQ(testing::Terminate(second), 0);
  EXPECT_EQ(testing::Terminate(first), 0);
}

}  // namespace
}  // namespace dudivizo::ui
