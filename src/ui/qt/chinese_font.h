#pragma once
// Which installed font family draws the program's Chinese texts, as the
// desktop's font configuration (fontconfig) answers for Simplified Chinese.

#include <string>

namespace dudivizo::ui {

// The family fontconfig ranks first among the installed fonts that cover
// Simplified Chinese (language zh-cn); "" when none does.
std::string ChineseFontFamily();

}  // namespace dudivizo::ui
