/*
 * Checks the embedded pictures. Each named asset decodes to its expected size as RGBA, four bytes
 * per pixel, and an unknown name gives null. PictureForRatio picks a source for a display ratio
 * and reports that source's density. The three decoders reject truncated, garbage or corrupted
 * input yet accept the intact asset.
 */
#include "ui/pictures.h"

#include <gtest/gtest.h>

#include <string>

namespace dudivizo::ui {
namespace {

TEST(Pictures, EmbeddedAssetsDecode) {
  const struct {
    const char* name;
    int width, height;
  } cases[] = {{"avatar.jpg", 76, 76},    {"separator.png", 180, 12}, {"marker.png", 16, 16},
               {"marker-bar.png", 4, 16}, {"rule.png", 8, 1},         {"dudivizo.ico", 32, 32}};
  for (const auto& c : cases) {
    const Picture* p = AssetPicture(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->width, c.width) << c.name;
    EXPECT_EQ(p->height, c.height) << c.name;
    // For example, the 76×76 avatar has 76·76·4 = 23104 bytes.
    EXPECT_EQ(p->rgba.size(), static_cast<size_t>(c.width * c.height * 4));
  }
  EXPECT_EQ(AssetBytes("dudivizo.ico").size(), 4286u);
  EXPECT_EQ(AssetPicture("missing.png"), nullptr);
  // The marker's centre is the accent orange, fully opaque.
  const Picture* marker = AssetPicture("marker.png");
  // Pixel (8, 8) of the 16-wide marker starts at byte (8·16+8)·4 = 544.
  const uint8_t* centre = &marker->rgba[(8 * 16 + 8) * 4];
  EXPECT_EQ(centre[0], 249);
  EXPECT_EQ(centre[1], 159);
  EXPECT_EQ(centre[2], 8);
  EXPECT_EQ(centre[3], 255);
}

// A high-density screen draws each drawn picture from a source twice as
// dense; the plain fills have one source for every screen.
TEST(Pictures, DenseScreensGetSourcesTwiceAsDense) {
  const struct {
    const char* name;
    double ratio;
    const char* source;
    int density;
  } cases[] = {
      {"avatar.jpg", 1, "avatar.jpg", 1},       {"avatar.jpg", 2, "avatar@2x.jpg", 2},
      {"avatar.jpg", 1.5, "avatar@2x.jpg", 2},  {"separator.png", 2, "separator@2x.png", 2},
      {"marker.png", 1.25, "marker@2x.png", 2}, {"app.png", 2, "app@2x.png", 2},
      {"rule.png", 2, "rule.png", 1},           {"marker-bar.png", 2, "marker-bar.png", 1},
      {"missing.png", 2, "missing.png", 1}};
  // In these cases, ratios 1.25, 1.5 and 2 all pick the @2x source. rule.png, marker-bar.png and
  // unknown names stay at density 1.
  for (const auto& c : cases) {
    const DensePicture dense = PictureForRatio(c.name, c.ratio);
    EXPECT_EQ(dense.name, c.source) << c.name << " at " << c.ratio;
    EXPECT_EQ(dense.density, c.density) << c.name << " at " << c.ratio;
    const Picture* plain = AssetPicture(c.name);
    const Picture* source = AssetPicture(dense.name);
    // missing.png has no picture, so only its name and density are checked.
    if (plain == nullptr) continue;
    ASSERT_NE(source, nullptr) << dense.name;
    // A dense source is density times the plain size: the 76-pixel avatar's @2x source is 152
    // wide.
    EXPECT_EQ(source->width, plain->width * c.density) << dense.name;
    EXPECT_EQ(source->height, plain->height * c.density) << dense.name;
  }
}

TEST(Pictures, BrokenDataGivesNoPicture) {
  std::string ico(AssetBytes("dudivizo.ico"));
  std::string png(AssetBytes("marker.png"));
  std::string jpg(AssetBytes("avatar.jpg"));
  // Returns a copy with v written little-endian into the four bytes at `at`. The strings it starts
  // from stay intact.
  auto with = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  EXPECT_FALSE(DecodeIco(ico.substr(0, 100)));
  EXPECT_FALSE(DecodeIco(with(ico, 18, 0xFFFFFFF0)));  // image offset far past the end
  EXPECT_FALSE(DecodeIco(with(ico, 14, 0x7FFFFFFF)));  // image size past the end
  EXPECT_FALSE(DecodeIco(with(ico, 22 + 4, 100000)));  // absurd width
  EXPECT_FALSE(DecodeIco(""));
  EXPECT_FALSE(DecodePng(png.substr(0, png.size() / 2)));
  EXPECT_FALSE(DecodePng("not a png"));
  EXPECT_FALSE(DecodeJpeg(jpg.substr(0, 40)));
  EXPECT_FALSE(DecodeJpeg(std::string(1000, '\xFF')));
  // with() changed copies only, so the original icon still decodes.
  EXPECT_TRUE(DecodeIco(ico));
}

}  // namespace
}  // namespace dudivizo::ui
