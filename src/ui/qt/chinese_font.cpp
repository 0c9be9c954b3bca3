#include "ui/qt/chinese_font.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace dudivizo::ui {
namespace {

const FcChar8* kLanguage = reinterpret_cast<const FcChar8*>("zh-cn");

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// A font that declares the language itself, not only a neighbour of it: a
// Traditional Chinese font (zh-tw) lacks many simplified characters.
bool CoversLanguage(FcPattern* font) {
  FcLangSet* languages = nullptr;
  return FcPatternGetLangSet(font, FC_LANG, 0, &languages) == FcResultMatch &&
         FcLangSetHasLang(languages, kLanguage) == FcLangEqual;
}

}  // namespace

std::string ChineseFontFamily() {
  std::unique_ptr<FcPattern, PatternFree> wanted(FcPatternCreate());
  if (!wanted || !FcPatternAddString(wanted.get(), FC_LANG, kLanguage)) return "";
  // The desktop's own preferences (a user's or the distribution's choice
  // of Chinese font) come in through the substitutions.
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetFree> ranked(
      FcFontSort(nullptr, wanted.get(), FcFalse, nullptr, &result));
  if (!ranked) return "";
  for (int i = 0; i < ranked->nfont; ++i) {
    FcPattern* font = ranked->fonts[i];
    FcChar8* family = nullptr;
    if (CoversLanguage(font) && FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch)
      return reinterpret_cast<const char*>(family);
  }
  return "";
}

}  // namespace dudivizo::ui
