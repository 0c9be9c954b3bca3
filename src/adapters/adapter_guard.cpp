#include "adapters/adapter_guard.h"

namespace dudivizo::adapters {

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
  const pid_t child = context_.startSetLink(name, up);
  const char* failed = up ? " | 恢复网卡失败" : " | 禁用网卡失败";
  if (child <= 0) {
    window.标签_状态1.SetText(failed);
    return;
  }
  // The command is not waited for here; a worker reaps it and tells the
  // window how it ended.
  const std::string kind = "set-link-" + std::to_string(++commands_);
  const bool watching = context_.workers->Start(
      kind, window.token(),
      [child, failed, wait = context_.waitForSetLink, w = &window](ui::Job& job) {
        if (wait(child) != 0) job.Post([failed, w] { w->标签_状态1.SetText(failed); });
      });
  if (!watching) context_.waitForSetLink(child);  // reaped here rather than left behind
}

}  // namespace dudivizo::adapters
