// The settings page's handlers over real controls and a temporary home.

#include "settings/settings_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "settings/autostart.h"
#include "support/fake_event_loop.h"
#include "support/temp_dir.h"

namespace dudivizo::settings {
namespace {

class SettingsPageTest : public ::testing::Test {
 protected:
  // The page's window, state and chooser are set before BindSettingsPage is called with the page.
  // The chooser stub counts its calls, writes offered_ into the name, and returns confirm_ as the
  // user's answer.
  SettingsPageTest() {
    page_.window = &w_;
    page_.state = &state_;
    page_.chooseAdapter = [this](std::string& name) {
      ++choices_;
      name = offered_;
      return confirm_;
    };
    BindSettingsPage(page_);
  }
  // The three reconnect boxes and their values as "box/value" letters:
  // T timed, D drop, A adapter; upper case when on.
  std::string Reconnect() const {
    const catalogue::ReconnectSettings& r = state_.reconnect;
    // Lower case comes from adding 32 to the ASCII letter: 'T' (84) becomes 't' (116).
    auto letter = [](char c, bool on) { return on ? c : static_cast<char>(c + 32); };
    return {letter('T', w_.选择框_定时重连.checked()),         letter('T', r.ChongLian),
            letter('D', w_.选择框_掉线自动重连.checked()),     letter('D', r.GengHuan),
            letter('A', w_.选择框_异常掉线禁止网卡.checked()), letter('A', r.HuiFu)};
  }
  // Writes both the boxes and the state directly, without UserClick, so each case starts from a
  // known pair and no handler runs.
  void Set(bool timed, bool drop, bool adapter) {
    w_.选择框_定时重连.SetChecked(timed);
    w_.选择框_掉线自动重连.SetChecked(drop);
    w_.选择框_异常掉线禁止网卡.SetChecked(adapter);
    state_.reconnect.ChongLian = timed;
    state_.reconnect.GengHuan = drop;
    state_.reconnect.HuiFu = adapter;
  }

  ui::FakeEventLoop loop_;
  ui::MainWindow w_{loop_};
  catalogue::CurrentState state_;
  SettingsPage page_;
  int choices_ = 0;
  std::string offered_ = "eth0";
  bool confirm_ = true;
};

TEST_F(SettingsPageTest, AReconnectOptionTurnedOnTurnsTheOtherTwoOff) {
  struct Case {
    const char* name;
    bool timed, drop, adapter;  // before
    // Pointer to member, so each case can pick which box of w_ gets the click.
    ui::CheckBox ui::MainWindow::*click;
    bool confirm;
    const char* after;
  };
  // Read "drop on": timed and adapter start on, and a click on drop gives "ttDDaa", so both box
  // and value of the other two go off. In "adapter cancelled" the chooser returns false, so
  // adapter stays off and timed is left on.
  const Case cases[] = {
      {"drop on", true, false, true, &ui::MainWindow::选择框_掉线自动重连, true, "ttDDaa"},
      {"timed on", false, true, true, &ui::MainWindow::选择框_定时重连, true, "TTddaa"},
      {"adapter on", true, true, false, &ui::MainWindow::选择框_异常掉线禁止网卡, true, "ttddAA"},
      {"adapter cancelled", true, false, false, &ui::MainWindow::选择框_异常掉线禁止网卡, false,
       "TTddaa"},
      {"drop off leaves the rest", true, true, true, &ui::MainWindow::选择框_掉线自动重连, true,
       "TTddAA"},
      {"adapter off asks nothing", false, false, true, &ui::MainWindow::选择框_异常掉线禁止网卡,
       true, "ttddaa"},
  };
  for (const Case& c : cases) {
    Set(c.timed, c.drop, c.adapter);
    confirm_ = c.confirm;
    // Reset on each pass, so the check after the loop counts only the last case, an untick.
    choices_ = 0;
    (w_.*c.click).UserClick();
    EXPECT_EQ(Reconnect(), c.after) << c.name;
  }
  EXPECT_EQ(choices_, 0);  // the last case: unticking opens no window
}

// The chooser writes "wlan0" and then returns false. HF_WangKa still takes the new name, while the
// box and HuiFu stay off.
TEST_F(SettingsPageTest, TheAdapterChoiceIsKeptEvenWhenCancelled) {
  state_.reconnect.HF_WangKa = "old";
  confirm_ = false;
  offered_ = "wlan0";
  w_.选择框_异常掉线禁止网卡.UserClick();
  EXPECT_EQ(state_.reconnect.HF_WangKa, "wlan0");
  EXPECT_FALSE(w_.选择框_异常掉线禁止网卡.checked());
  EXPECT_FALSE(state_.reconnect.HuiFu);
}

// The cases bound the value to 30..9999. "5", "-5", "abc" and "" all become 30. "12000" and the
// overflowing "99999999999" become 9999. Full-width "１２０" is shown as typed but stored as 120.
TEST_F(SettingsPageTest, TheIntervalIsBoundedWhenTheBoxLosesTheFocusOnly) {
  const struct {
    const char* typed;
    const char* shown;
    int32_t interval;
  } cases[] = {{"5", "30", 30},  {"12000", "9999", 9999},      {"abc", "30", 30},
               {"", "30", 30},   {"120", "120", 120},          {"１２０", "１２０", 120},
               {"-5", "30", 30}, {"99999999999", "9999", 9999}};
  for (const auto& c : cases) {
    // The box must hold the focus first, so that clearing the focus below is a focus-out.
    w_.SetFocus(&w_.编辑框_重连);
    w_.编辑框_重连.UserType(c.typed);
    EXPECT_EQ(w_.编辑框_重连.text(), c.typed);  // typing alone changes nothing
    w_.SetFocus(nullptr);
    EXPECT_EQ(w_.编辑框_重连.text(), c.shown) << c.typed;
    EXPECT_EQ(state_.reconnect.CL_JianGe, c.interval) << c.typed;
  }
  // Ticking timed reconnect takes the box's text as it is, unbounded.
  w_.编辑框_重连.SetText("5");
  // With "5" in the box, ticking stores 5, below the 30 a focus-out would give.
  w_.选择框_定时重连.UserClick();
  EXPECT_EQ(state_.reconnect.CL_JianGe, 5);
}

TEST_F(SettingsPageTest, ProtocolAndHidingFollowTheirControls) {
  w_.单选框_SSTP.UserClick();
  EXPECT_EQ(state_.MuoShi, catalogue::Protocol::SSTP);
  // The two protocol options are exclusive: choosing L2TP unticks SSTP.
  w_.单选框_L2TP.UserClick();
  EXPECT_EQ(state_.MuoShi, catalogue::Protocol::L2TP);
  EXPECT_FALSE(w_.单选框_SSTP.checked());
  // Each click on the auto-minimize box flips YinChang.
  w_.选择框_自动最小化.UserClick();
  EXPECT_TRUE(state_.YinChang);
  w_.选择框_自动最小化.UserClick();
  EXPECT_FALSE(state_.YinChang);
}

// XDG_CONFIG_HOME points into the temporary home, so the entry lands under home/config/autostart.
// The program name holds a quote, a dollar and a percent sign to exercise escaping.
TEST_F(SettingsPageTest, AutostartWritesAndRemovesTheEntry) {
  testing::TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home.path() + "config").c_str(), 1);
  home.Write("my \"app\" $1%.bin", "#!/bin/sh\n");
  page_.executable = home.File("my \"app\" $1%.bin");
  const std::string entry = "config/autostart/my \"app\" $1%.bin.desktop";

  w_.选择框_自启动.UserClick();
  // Name keeps the file name raw. In the quoted Exec value, each quote and dollar gets two
  // backslashes in the file and the percent sign is doubled.
  EXPECT_EQ(home.Read(entry),
            "[Desktop Entry]\nType=Application\nName=my \"app\" $1%.bin\nExec=\"" + home.path() +
                "my \\\\\"app\\\\\" \\\\$1%%.bin\"\nTerminal=false\n");
  // A second click unticks the box and removes the file.
  w_.选择框_自启动.UserClick();
  EXPECT_FALSE(std::filesystem::exists(home.File(entry)));

  // No program at that path: nothing is written, and the box keeps the click.
  page_.executable = home.File("gone");
  w_.选择框_自启动.UserClick();
  EXPECT_TRUE(w_.选择框_自启动.checked());
  EXPECT_FALSE(std::filesystem::exists(home.File("config/autostart/gone.desktop")));
  ::unsetenv("XDG_CONFIG_HOME");
}

// A file name that tries to end its line and add keys of its own.
TEST(Autostart, AFileNameCannotAddKeysToTheEntry) {
  // The literal is split after "\x01" because a hex escape would otherwise swallow the 'c'. Name
  // uses only the part after /opt/. The newline, return and tab are written as backslash escapes,
  // \x01 becomes a space, and the backslash doubles in Name and quadruples inside the quoted Exec,
  // so the entry keeps its five lines.
  const std::string entry = AutostartEntry("/opt/a\nExec=evil\rHidden=true\tb\x01" "c\\d");
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nName=a\\nExec=evil\\rHidden=true\\tb c\\\\d\n"
            "Exec=\"/opt/a\\nExec=evil\\rHidden=true\\tb c\\\\\\\\d\"\nTerminal=false\n");
}

}  // namespace
}  // namespace dudivizo::settings
