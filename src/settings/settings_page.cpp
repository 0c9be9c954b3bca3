/*
 * Connects the settings page's controls to the running state. A reconnect box's click stores its
 * own value and, when it turns on, turns the other two off, so at most one of them is on after any
 * click. The interval box is clamped when it loses the focus. The protocol radios and the minimise
 * box store their value directly. The adapter guard stays on only once an adapter has been chosen.
 */
#include "settings/settings_page.h"

#include <algorithm>

#include "platform/text.h"
#include "settings/autostart.h"

namespace dudivizo::settings {
namespace {

// Turns one of the three reconnect options off, box and value together.
void TurnOff(ui::CheckBox& box, bool& value) {
  box.SetChecked(false);
  value = false;
}

void OnDropReconnect(SettingsPage& p) {
  ui::MainWindow& w = *p.window;
  catalogue::ReconnectSettings& r = p.state->reconnect;
  r.GengHuan = w.选择框_掉线自动重连.checked();
  if (!r.GengHuan) return;
  TurnOff(w.选择框_异常掉线禁止网卡, r.HuiFu);
  TurnOff(w.选择框_定时重连, r.ChongLian);
}

void OnTimedReconnect(SettingsPage& p) {
  ui::MainWindow& w = *p.window;
  catalogue::ReconnectSettings& r = p.state->reconnect;
  r.ChongLian = w.选择框_定时重连.checked();
  if (!r.ChongLian) return;
  r.CL_JianGe = platform::TextToInt(w.编辑框_重连.text());  // the focus rule bounds it
  TurnOff(w.选择框_掉线自动重连, r.GengHuan);
  TurnOff(w.选择框_异常掉线禁止网卡, r.HuiFu);
}

void OnAdapterGuard(SettingsPage& p) {
  ui::MainWindow& w = *p.window;
  catalogue::ReconnectSettings& r = p.state->reconnect;
  if (w.选择框_异常掉线禁止网卡.checked()) {
    // When no chooser is set or the user cancels, the box is unchecked again and the handler
    // returns before touching HuiFu or the other two boxes, so they keep their previous values.
    if (!p.chooseAdapter || !p.chooseAdapter(r.HF_WangKa)) {
      w.选择框_异常掉线禁止网卡.SetChecked(false);
      return;
    }
  }
  r.HuiFu = w.选择框_异常掉线禁止网卡.checked();
  if (!r.HuiFu) return;
  TurnOff(w.选择框_掉线自动重连, r.GengHuan);
  TurnOff(w.选择框_定时重连, r.ChongLian);
}

void OnAutostart(SettingsPage& p) {
  // The outcome is not shown: the box keeps what the user gave it.
  if (p.window->选择框_自启动.checked()) {
    EnableAutostart(p.executable);
  } else {
    DisableAutostart(p.executable);
  }
}

}  // namespace

void ClampInterval(SettingsPage& p) {
  ui::EditBox& box = p.window->编辑框_重连;
  const int32_t typed = platform::TextToInt(box.text());
  // For example, "12" becomes 30 and "abc" reads as 0, which also becomes 30. The text is
  // rewritten only when clamping changed the number, so in-range text stays exactly as typed.
  const int32_t interval = std::clamp(typed, kShortestInterval, kLongestInterval);
  if (interval != typed) box.SetText(std::to_string(interval));
  p.state->reconnect.CL_JianGe = interval;
}

void BindSettingsPage(SettingsPage& p) {
  ui::MainWindow& w = *p.window;
  w.选择框_掉线自动重连.onClick = [&p] { OnDropReconnect(p); };
  w.选择框_定时重连.onClick = [&p] { OnTimedReconnect(p); };
  w.选择框_异常掉线禁止网卡.onClick = [&p] { OnAdapterGuard(p); };
  w.选择框_自启动.onClick = [&p] { OnAutostart(p); };
  w.选择框_自动最小化.onClick = [&p] { p.state->YinChang = p.window->选择框_自动最小化.checked(); };
  w.编辑框_重连.onFocus = [&p](bool focused) {
    if (!focused) ClampInterval(p);
  };
  const std::pair<ui::RadioButton*, catalogue::Protocol> radios[] = {
      {&w.单选框_PPTP, catalogue::Protocol::PPTP},
      {&w.单选框_L2TP, catalogue::Protocol::L2TP},
      {&w.单选框_SSTP, catalogue::Protocol::SSTP}};
  // A named copy, not a structured binding: clang before 16 cannot capture those.
  for (const auto& [radio, choice] : radios) {
    const catalogue::Protocol protocol = choice;
    radio->onClick = [&p, protocol] { p.state->MuoShi = protocol; };
  }
  w.按钮_恢复网卡.onClick = [&p] {
    if (p.restoreAdapter) p.restoreAdapter();
  };
}

}  // namespace dudivizo::settings
