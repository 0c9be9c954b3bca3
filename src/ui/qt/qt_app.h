#pragma once
// What the Qt program needs beside its windows: Qt's own texts in Chinese
// and the one message box of the program.

#include <memory>
#include <string>

class QMessageBox;

namespace dudivizo::ui {

// Makes Qt's own texts (standard buttons, an edit box's context menu) read
// in Chinese, as the program does; false when the system has no Chinese
// translations of Qt installed (they stay English then). Call once, after
// the QApplication exists.
bool InstallChineseQtTexts();

// A message box with an OK button, in the skin.
std::unique_ptr<QMessageBox> MakeNotice(const std::string& title, const std::string& text);
// Shows that message box and waits until it is closed.
void ShowNotice(const std::string& title, const std::string& text);

}  // namespace dudivizo::ui
