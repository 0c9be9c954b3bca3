#include "adapters/adapter_guard.h"

namespace dudivizo::adapters {
namespace {

// Switches `name` through NetworkManager where it manages it, else with `ip
// link`; whether it switched. `profile` as SwitchWithNetworkManager takes it.
bool Switch(const AdapterGuardContext& c, const std::string& name, bool up, std::string& profile,
            std::stop_token stop) {
  switch (c.switchWithNetworkManager(name, up, profile, std::move(stop))) {
    case NmSwitch::Switched:
      return true;
    case NmSwitch::Refused:
      return false;
    case NmSwitch::NotManaged:
      break;
  }
  const pid_t child = c.startSetLink(name, up);
  return child > 0 && c.waitForSetLink(child) == 0;
}

// What a switch leaves: the profile an adapter switched off had, and the
// failure text when it did not switch.
void Ended(ui::MainWindow& window, std::map<std::string, std::string>& profiles,
           const std::string& name, bool up, bool switched, const std::string& profile) {
  if (!up && !profile.empty()) profiles[name] = profile;
  if (!switched) window.标签_状态1.SetText(up ? " | 恢复网卡失败" : " | 禁用网卡失败");
}

}  // namespace

AdapterGuard::AdapterGuard(AdapterGuardContext context) : context_(std::move(context)) {}

AdapterGuard::~AdapterGuard() {
  if (window_) context_.views->Remove(*window_);
}

bool AdapterGuard::ChooseAdapter(std::string& name) {
  if (window_) return false;
  AdapterChoice& choice = *context_.choice;
  window_ = std::make_unique<ui::AdapterWindow>(*context_.loop);
  ui::AdapterWindow& w = *window_;
  closed_ = false;

  // Creation: the list read afresh, the last choice of this run selected.
  choice.adapterConfirmed = false;
  std::vector<ui::ComboItem> items;
  for (const AdapterInfo& adapter : context_.enumerate())
    items.push_back({adapter.connectionName, 0});
  int selected = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].text == choice.chosenAdapterName) {
      selected = static_cast<int>(i);
      break;
    }
  }
  w.组合框_网卡组.SetItems(std::move(items));
  w.组合框_网卡组.SetSelected(selected);
  const auto& shown = w.组合框_网卡组.items();
  choice.chosenAdapterName =
      shown.empty() ? std::string() : shown[static_cast<size_t>(selected)].text;

  w.组合框_网卡组.onSelect = [this, &choice] {
    const int i = window_->组合框_网卡组.selected();
    const auto& all = window_->组合框_网卡组.items();
    if (i >= 0 && static_cast<size_t>(i) < all.size())
      choice.chosenAdapterName = all[static_cast<size_t>(i)].text;
  };
  w.按钮_确定.onClick = [this, &choice] {
    choice.adapterConfirmed = true;
    closed_ = true;
  };
  w.按钮_取消.onClick = [this] { closed_ = true; };
  w.按钮_关闭.onClick = [this] { closed_ = true; };

  context_.views->ShowModal(w);
  context_.loop->RunUntil([this] { return closed_; });
  context_.views->Remove(w);
  window_.reset();
  name = choice.chosenAdapterName;
  return choice.adapterConfirmed;
}

void AdapterGuard::DisableAdapter(ui::MainWindow& window, const std::string& name) {
  SetLink(window, name, false);
}

void AdapterGuard::RestoreAdapter(ui::MainWindow& window, const std::string& name) {
  if (name.empty()) return;
  window.按钮_恢复网卡.SetText("执行中");
  SetLink(window, name, true);
  // The window may end during the half second (a session ending the
  // program): only one that is still there gets its caption back.
  const std::weak_ptr<bool> alive = window.token().Watch();
  context_.loop->Pause(500);
  const auto still = alive.lock();
  if (still && *still) window.按钮_恢复网卡.SetText("恢复网卡");
}

void AdapterGuard::SetLink(ui::MainWindow& window, const std::string& name, bool up) {
  if (name.empty()) return;
  const auto remembered = profiles_->find(name);
  std::string profile = up && remembered != profiles_->end() ? remembered->second : "";
  // NetworkManager may take seconds to answer, so a worker waits for the
  // switch and tells the window how it ended.
  const std::string kind = "set-link-" + std::to_string(++commands_);
  const bool working = context_.workers->Start(
      kind, window.token(),
      [c = context_, name, up, profile, profiles = profiles_, w = &window](ui::Job& job) mutable {
        const bool switched = Switch(c, name, up, profile, job.stop());
        job.Post([=] { Ended(*w, *profiles, name, up, switched, profile); });
      });
  if (!working) {  // switched here rather than not at all
    const bool switched = Switch(context_, name, up, profile, {});
    Ended(window, *profiles_, name, up, switched, profile);
  }
}

}  // namespace dudivizo::adapters
