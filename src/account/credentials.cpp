/*
 * Keeps the login window's account, password and two check boxes in step with a profile file named
 * APP.INI in the settings directory. The file names the current account under section "YongHu",
 * key "DangQian", and keeps that account's password and flags in a section named by the account
 * itself. LoadCredentials fills the window and the LoginInputs from the file, BindLoginWindow
 * copies every later change back into the same LoginInputs, and WriteCredentials saves those
 * inputs.
 */
#include "account/credentials.h"

#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace dudivizo::account {
namespace {

// The password box is masked whenever it does not show its placeholder: a
// typed password never shows, on the screen or to assistive technology.
void MaskUnlessPlaceholder(ui::EditBox& box) {
  // Only a change of state is passed to SetMasked, so a box that is already right is left alone.
  const bool masked = box.text() != kPasswordPlaceholder;
  if (box.masked() != masked) box.SetMasked(masked);
}

constexpr char kFile[] = "APP.INI";

// The file name is appended directly, with no separator inserted here.
std::string FilePath(const std::string& runDirectory) {
  return platform::SettingsDirectory(runDirectory) + kFile;
}

std::string WithoutSpaces(const std::string& text) {
  // Both the ASCII space and the ideographic (full-width) space are removed.
  return platform::ReplaceAll(platform::ReplaceAll(text, " ", ""), "　", "");
}

}  // namespace

StoredCredentials ReadCredentials(const std::string& runDirectory) {
  platform::ProfileFile file = platform::ProfileFile::Load(FilePath(runDirectory));
  std::string stored = file.Get("YongHu", "DangQian");
  StoredCredentials c;
  // Only the shown account name loses its spaces; the section lookups below still use the stored
  // name with its spaces.
  c.account = WithoutSpaces(stored);
  // The section keeps the name exactly as stored, spaces and all.
  c.password = file.Get(stored, "MiMi");
  // A missing key reads as "0", so the flag is false; any nonzero number, such as "2", counts as
  // true.
  c.rememberPassword = platform::TextToInt(file.Get(stored, "JiZu", "0")) != 0;
  c.autoLogin = platform::TextToInt(file.Get(stored, "ZiDong", "0")) != 0;
  return c;
}

bool WriteCredentials(const std::string& runDirectory, const LoginInputs& in) {
  platform::ProfileFile file = platform::ProfileFile::Load(FilePath(runDirectory));
  // A remembered but empty password stores JiZu=0 and ZiDong=0, so auto-login is never saved
  // without a stored password.
  bool keep = in.rememberPassword && !in.typedPassword.empty();
  file.Set("YongHu", "DangQian", in.typedAccount);
  // An unremembered password is written as empty, which overwrites any password saved earlier.
  file.Set(in.typedAccount, "MiMi", in.rememberPassword ? in.typedPassword : "");
  file.Set(in.typedAccount, "JiZu", keep ? "1" : "0");
  file.Set(in.typedAccount, "ZiDong", keep && in.autoLogin ? "1" : "0");
  // The result is Save's result, and the file is saved with mode 0600 and forceMode set.
  return file.Save(0600, /*forceMode=*/true);
}

// Every handler captures w and inputs by reference, so both must outlive the window's callbacks.
void BindLoginWindow(ui::LoginWindow& w, LoginInputs& inputs, std::function<void()> login) {
  // The same words as hints while a box is empty, before the focus rules
  // below first put them into a box.
  w.编辑框_账号.SetPlaceholder(kAccountPlaceholder);
  w.编辑框_密码.SetPlaceholder(kPasswordPlaceholder);
  // Each change to a box copies its whole text into inputs, so inputs always hold what the box
  // shows.
  w.编辑框_账号.AddObserver([&w, &inputs] { inputs.typedAccount = w.编辑框_账号.text(); });
  w.编辑框_密码.AddObserver([&w, &inputs] {
    inputs.typedPassword = w.编辑框_密码.text();
    MaskUnlessPlaceholder(w.编辑框_密码);
  });
  w.选择框_记住密码.onClick = [&w, &inputs] {
    inputs.rememberPassword = w.选择框_记住密码.checked();
  };
  w.选择框_自动登录.onClick = [&w, &inputs] { inputs.autoLogin = w.选择框_自动登录.checked(); };

  // Focus clears the placeholder before typing starts, and leaving an empty box puts the
  // placeholder back.
  w.编辑框_账号.onFocus = [&w](bool focused) {
    ui::EditBox& box = w.编辑框_账号;
    if (focused && box.text() == kAccountPlaceholder) box.SetText("");
    if (!focused && box.text().empty()) box.SetText(kAccountPlaceholder);
  };
  w.编辑框_密码.onFocus = [&w](bool focused) {
    ui::EditBox& box = w.编辑框_密码;
    if (focused && box.text() == kPasswordPlaceholder) box.SetText("");
    if (!focused && box.text().empty()) box.SetText(kPasswordPlaceholder);
  };
  // Returning true marks Tab as handled; every other key is left to the box.
  w.编辑框_账号.onKey = [&w](int key) {
    if (key != ui::EditBox::kKeyTab) return false;
    w.SetFocus(&w.编辑框_密码);
    return true;
  };
  w.编辑框_密码.onKey = [&w, login](int key) {
    if (key == ui::EditBox::kKeyTab) {
      w.SetFocus(&w.编辑框_账号);
      return true;
    }
    // Enter acts like a click on the login button, which runs the login function stored at the end
    // of this method.
    if (key == ui::EditBox::kKeyEnter) {
      w.按钮_登录.UserClick();
      return true;
    }
    return false;
  };
  // Login is moved only after the password key handler has taken its own copy; moving it earlier
  // would leave that copy empty.
  w.按钮_登录.onClick = std::move(login);
}

void LoadCredentials(ui::LoginWindow& w, LoginInputs& inputs, const std::string& runDirectory) {
  StoredCredentials c = ReadCredentials(runDirectory);
  w.编辑框_账号.SetText(c.account);
  w.编辑框_密码.SetText(c.password);
  // Masking follows the password that was set, so a stored password never shows.
  MaskUnlessPlaceholder(w.编辑框_密码);
  w.选择框_记住密码.SetChecked(c.rememberPassword);
  w.选择框_自动登录.SetChecked(c.autoLogin);
  // The inputs are read back from the boxes, so they hold exactly what the boxes show.
  inputs.typedAccount = w.编辑框_账号.text();
  inputs.typedPassword = w.编辑框_密码.text();
  inputs.rememberPassword = c.rememberPassword;
  inputs.autoLogin = c.autoLogin;
}

}  // namespace dudivizo::account
