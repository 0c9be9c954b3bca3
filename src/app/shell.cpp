/*
 * Drives the program's windows: the login window, then the main window with its catalogue view,
 * connection and settings page, and the confirmation window used for both exit and logout. A
 * window is closed in two steps: it is hidden and expired at once, and then removed by a task
 * posted to the loop. These tasks are counted in pendingDestroys_, so HasWindows keeps main's loop
 * running until every removal has run. While a NestedWait is alive, the tasks are parked and
 * posted only when the outermost wait ends. The hooks set in the constructor are called only when
 * set, so a caller can clear or replace them.
 */
#include "app/shell.h"

#include <utility>

#include "catalogue/download_presenter.h"
#include "catalogue/latency_presenter.h"
#include "catalogue/node_files.h"
#include "catalogue/selection.h"
#include "connection/link_display.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/json_document.h"
#include "settings/software_settings.h"
#include "settings/state_display.h"
#include "ui/pictures.h"

namespace dudivizo::app {

// Both compare string contents with the prompt constants; Confirmed uses them to tell which
// question was answered.
bool ConfirmsExit(const std::string& prompt) { return prompt == kExitPrompt; }
bool ConfirmsLogout(const std::string& prompt) { return prompt == kLogoutPrompt; }

namespace {

adapters::AdapterGuardContext GuardContext(App& app, ui::EventLoop& loop, ui::ViewHost& views,
                                           ui::Workers& workers) {
  adapters::AdapterGuardContext c;
  c.loop = &loop;
  c.views = &views;
  c.workers = &workers;
  c.choice = &app.adapterChoice;
  return c;
}

}  // namespace

Shell::Shell(App& app, ui::EventLoop& loop, ui::ViewHost& views, ui::Workers& workers)
    : app_(app),
      loop_(loop),
      views_(views),
      workers_(workers),
      adapterGuard_(GuardContext(app, loop, views, workers)) {
  // Each hook does nothing while no main window exists.
  writeSoftwareSettings = [this] {
    if (main_) settings::SaveSoftwareSettings(*main_, app_.dataDirectory);
  };
  disconnect = [this] { HangUpAndWait(); };
  bindTray = [this] { BindTray(); };
  removeTray = [this] {
    if (tray) tray->RemoveIcon();
  };
  disableAdapter = [this](const std::string& adapter) {
    if (main_) adapterGuard_.DisableAdapter(*main_, adapter);
  };
}

Shell::~Shell() {
  // Windows still open at the end are closed the regular way.
  if (login_) DestroyLogin();
  confirm_.reset();
  if (main_) DestroyMain();
}

void Shell::Start() { OpenLogin(); }

// A window that is already gone but whose removal task has not yet run still counts here.
bool Shell::HasWindows() const { return login_ || main_ || confirm_ || pendingDestroys_ > 0; }

template <typename W>
void Shell::DestroyLater(std::unique_ptr<W>& window) {
  if (!window) return;
  // The unique_ptr is empty once this returns, so every later `if (!main_)`-style check treats the
  // window as gone. Ownership moves to a shared_ptr because a std::function can only hold a
  // copyable capture.
  views_.Hide(*window);
  window->Expire();  // what is still posted to it, or running for it, ends here
  std::shared_ptr<W> doomed(window.release());
  ReleaseLater([this, doomed] { views_.Remove(*doomed); });
}

void Shell::ReleaseLater(std::function<void()> release) {
  ++pendingDestroys_;
  auto task = [this, release = std::move(release)]() mutable {
    release();
    // Clearing release before the decrement destroys what it captured while it is still counted,
    // so HasWindows cannot turn false before the window is really gone.
    release = nullptr;  // what it holds goes now
    --pendingDestroys_;
  };
  // A wait that runs the loop inside a handler (the exit's hang-up, the
  // adapter's half second, the adapter window) must not see the window of
  // that handler go under it: what ends meanwhile goes once it is over.
  if (nestedWaits_ > 0) {
    parked_.push_back(std::move(task));
  } else {
    loop_.Post(std::move(task));
  }
}

Shell::NestedWait::NestedWait(Shell& shell) : shell_(shell) { ++shell_.nestedWaits_; }

Shell::NestedWait::~NestedWait() {
  // Waits may nest, and only the outermost one posts the parked tasks, in the order they were
  // parked.
  if (--shell_.nestedWaits_ > 0) return;
  for (auto& task : std::exchange(shell_.parked_, {})) shell_.loop_.Post(std::move(task));
}

void Shell::OpenLogin() {
  login_ = std::make_unique<ui::LoginWindow>(loop_);
  ui::LoginWindow& w = *login_;
  account::BindLoginWindow(w, app_.inputs, [this] { StartLogin(); });
  w.按钮_关闭.onClick = [this] { DestroyLogin(); };
  // Credentials are loaded before the guard check. For a second copy, the window is reset without
  // DestroyLogin, so WriteCredentials never runs.
  account::LoadCredentials(w, app_.inputs, app_.runDirectory);
  // After a logout the guard is already held by this process, so the check and auto-login are both
  // skipped.
  if (!app_.returnedFromLogout && instanceGuard && !instanceGuard()) {
    // Another copy runs: this one ends at once, as if killed, writing nothing.
    login_.reset();
    return;
  }
  views_.Show(w);
  if (!app_.returnedFromLogout && app_.inputs.autoLogin) StartLogin();
}

void Shell::StartLogin() {
  if (!login_) return;
  account::LoginContext context;
  context.serviceHost = app_.serviceHost;
  context.session = &app_.session;
  context.openMainWindow = [this] { OpenMain(); };
  account::StartLogin(workers_, *login_, app_.inputs, context);
}

void Shell::DestroyLogin() {
  if (!login_) return;
  account::WriteCredentials(app_.runDirectory, app_.inputs);
  DestroyLater(login_);
}

void Shell::OpenMain() {
  // The generation identifies this call's window across the one-second Pause. If a logout and a
  // new login replace the window meanwhile, main_ is set again but the generation is 2 instead of
  // 1, so this call stops.
  const uint64_t generation = ++mainGeneration_;
  catalogue::Node saved;  // the saved selection, shown once the list stands
  main_ = std::make_unique<ui::MainWindow>(loop_);
  DestroyLogin();  // the first thing the main window does
  if (bindTray) bindTray();
  // Chosen once per process and kept across logouts.
  if (app_.dataDirectory.empty()) app_.dataDirectory = platform::DataDirectory();
  ui::MainWindow& w = *main_;
  BindMainButtons(w);
  catalogue::SetupNodeList(w);
  catalogue::CatalogueView& view = MakeCatalogueView(w);
  MakeConnection(w);
  MakeSettingsPage(w);

  w.标签_用户名.SetText(app_.session.userName);
  service::JsonDocument data;
  std::string expiry;
  // When the account data does not parse, the label shows only the suffix. Quote characters are
  // stripped from the value getJson returns.
  if (data.parse(app_.session.accountData)) {
    expiry = platform::ReplaceAll(data.getJson("expiretime"), "\"", "");
  }
  w.标签_到期时间.SetText(expiry + "到期");
  const std::string& user = app_.session.userName;
  const std::string listPath = catalogue::NodeListPath(app_.dataDirectory, user);
  const std::string statePath = catalogue::StatePath(app_.dataDirectory, user);
  const catalogue::FileLoad list = catalogue::LoadNodeFile(app_.catalogue, listPath);
  const catalogue::FileLoad state = catalogue::LoadStateFile(app_.state, statePath);
  // Kept means the file could not be read and was left as it was; these flags stop DestroyMain
  // from overwriting it.
  listFileKept_ = list == catalogue::FileLoad::Kept;
  stateFileKept_ = state == catalogue::FileLoad::Kept;
  ShowFileLoad(w, list, listPath, "节点列表文件");
  ShowFileLoad(w, state, statePath, "状态文件");
  catalogue::FillRegionBox(view);
  connection::ResetLinkDisplay(w, app_.state);
  settings::ShowReconnectSettings(w, app_.state);
  StartDownload();
  views_.Show(w);

  // A second for the first download, while the window stays live.
  loop_.Pause(1000);
  if (!main_ || mainGeneration_ != generation) return;  // closed meanwhile
  catalogue::RefreshList(view);
  catalogue::ShowSavedSelection(view, saved);
  settings::LoadSoftwareSettings(w, app_.dataDirectory);
}

void Shell::ShowFileLoad(ui::MainWindow& w, catalogue::FileLoad load, const std::string& path,
                         const std::string& what) {
  // The name is the text after the last slash, or the whole path when there is none. Loads with
  // any other result show nothing.
  const std::string name = path.substr(path.rfind('/') + 1);
  if (load == catalogue::FileLoad::SetAside) {
    w.标签_状态1.SetText(" | " + what + "已损坏，已另存为 " + name + catalogue::kSetAsideSuffix);
  } else if (load == catalogue::FileLoad::Kept) {
    w.标签_状态1.SetText(" | " + what + "无法读取，保留原文件不覆盖: " + name);
  }
}

void Shell::BindMainButtons(ui::MainWindow& w) {
  w.按钮_最小化.onClick = [this] { HideMain(); };
  w.按钮_关闭.onClick = [this] { RequestExit(); };
  auto& tray = w._托盘菜单.entries();
  tray[ui::MainWindow::kTrayToggle].onChoose = [this] { ToggleMain(); };
  // The main window is shown first, so the confirmation opens over a visible window.
  tray[ui::MainWindow::kTrayExit].onChoose = [this] {
    if (!main_) return;
    views_.Show(*main_);
    RequestExit();
  };
  w.按钮_注销.onClick = [this] { AskConfirmation(kLogoutPrompt); };
  w.按钮_全局代理.onClick = [&w] { w.选择夹EX1.SetCurrent(ui::MainWindow::kHomePage); };
  w.按钮_软件设置.onClick = [&w] { w.选择夹EX1.SetCurrent(ui::MainWindow::kSettingsPage); };
}

catalogue::CatalogueView& Shell::MakeCatalogueView(ui::MainWindow& w) {
  // The view holds pointers into app_ and the window. Its callbacks check connection_ because
  // MakeConnection runs only after this.
  catalogueView_ = std::make_shared<catalogue::CatalogueView>();
  catalogue::CatalogueView& c = *catalogueView_;
  c.window = &w;
  c.catalogue = &app_.catalogue;
  c.view = &app_.view;
  c.selectedNode = &app_.selectedNode;
  c.selectedItem = &app_.selectedItem;
  c.pzIniPath = app_.dataDirectory + "pz.ini";
  c.startDownload = [this] { StartDownload(); };
  c.updateLinkMenu = [this] {
    if (connection_) connection_->UpdateLinkMenu();
  };
  c.connect = [this] {
    if (connection_) connection_->ConnectSelectedNode();
  };
  c.disconnect = [this] {
    if (connection_) connection_->DisconnectFromMenu();
  };
  c.popupMenu = [this, &w] { views_.Popup(w, w._右键菜单); };
  c.testNode = [this] { StartLatencyTest(false); };
  c.testAll = [this] { StartLatencyTest(true); };
  catalogue::BindListViews(c);
  catalogue::BindSelection(c);
  return c;
}

void Shell::MakeConnection(ui::MainWindow& w) {
  // The library is made once and kept in app_ across main windows.
  if (!app_.library)
    app_.library = std::make_unique<connection::SharedVpnLibrary>(app_.runDirectory + "vpn.so");
  connection::ConnectionContext c;
  c.window = &w;
  c.loop = &loop_;
  c.workers = &workers_;
  c.library = app_.library.get();
  c.state = &app_.state;
  c.catalogue = &app_.catalogue;
  c.session = &app_.session;
  c.selectedNode = &app_.selectedNode;
  c.selectedItem = &app_.selectedItem;
  c.serviceHost = app_.serviceHost;
  c.hideWindow = [this] { HideMain(); };
  c.disableAdapter = [this](const std::string& adapter) {
    // Goes through the hook, so clearing or replacing disableAdapter takes effect here too.
    if (disableAdapter) disableAdapter(adapter);
  };
  c.linkChanged = [this](const connection::LinkEvent& event) { TellLinkChange(event); };
  c.inlineCalls = inlineLibraryCalls;
  connection_ = std::make_shared<connection::Connection>(std::move(c));
  connection_->Bind();
}

void Shell::TellLinkChange(const connection::LinkEvent& event) {
  // The window in front tells it itself.
  if (!notifier || !main_ || views_.IsInFront(*main_)) return;
  notifier->Notify(connection::NoticeOf(event));
}

void Shell::MakeSettingsPage(ui::MainWindow& w) {
  settingsPage_ = std::make_shared<settings::SettingsPage>();
  settings::SettingsPage& page = *settingsPage_;
  page.window = &w;
  page.state = &app_.state;
  page.executable = app_.executablePath;
  page.chooseAdapter = [this](std::string& name) {
    // ChooseAdapter runs the loop, so windows closed while it runs are released only after it
    // returns.
    NestedWait wait(*this);
    return adapterGuard_.ChooseAdapter(name);
  };
  page.restoreAdapter = [this] {
    NestedWait wait(*this);
    if (main_) adapterGuard_.RestoreAdapter(*main_, app_.state.reconnect.HF_WangKa);
  };
  settings::BindSettingsPage(page);
}

void Shell::BindTray() {
  if (!tray || !main_) return;
  tray->AddIcon(*main_, nullptr, "");
  tray->SetEventHandler([this](int code) { OnTrayEvent(code); });
  tray->SetTip("DudiviZO");
  tray->SetIcon(ui::AssetBytes("dudivizo.ico"));
}

void Shell::OnTrayEvent(int code) {
  if (!main_) return;
  if (code == ui::kTrayDoubleClick) ToggleMain();
  if (code == ui::kTrayContextMenu) views_.PopupBesideCursor(*main_, main_->_托盘菜单);
}

void Shell::HideMain() {
  if (!main_) return;
  // The window is hidden only when a tray is available.
  if (tray && tray->Available()) {
    views_.Hide(*main_);
  } else {
    views_.Minimise(*main_);  // without a notification area nothing could bring it back
  }
}

void Shell::ToggleMain() {
  if (!main_) return;
  if (views_.IsVisible(*main_)) {
    HideMain();
  } else {
    views_.Show(*main_);
  }
}

void Shell::RequestExit() {
  // Settings are written before the question, so they are saved even if the exit is then
  // cancelled.
  if (writeSoftwareSettings) writeSoftwareSettings();
  AskConfirmation(kExitPrompt);
}

void Shell::HangUpAndWait() {
  if (!connection_ || !main_) return;
  NestedWait wait(*this);
  // The flag is shared, so a completion arriving after this returns still writes to a live bool.
  // The wait also ends when the main window is destroyed meanwhile, for example by Terminate.
  auto done = std::make_shared<bool>(false);
  connection_->DisconnectNode([done] { *done = true; });
  // The window goes on painting while the library hangs up.
  loop_.RunUntil([&] { return *done || !main_; });
}

void Shell::StartDownload() {
  if (!main_) return;
  catalogue::StartNodeListDownload(workers_, *main_, app_.serviceHost, app_.catalogue);
}

void Shell::StartLatencyTest(bool everyNode) {
  if (!main_) return;
  std::vector<catalogue::NodeRef> refs;
  if (everyNode) {
    // The list of every node is taken under the catalogue's mutex; a single test uses selectedItem
    // as it is.
    std::lock_guard<std::recursive_mutex> hold(app_.catalogue.mutex());
    refs = catalogue::MeasurableNodes(app_.catalogue);
  } else {
    refs.push_back(app_.selectedItem);
  }
  catalogue::StartLatencyTest(workers_, *main_, app_.catalogue, std::move(refs),
                              catalogue::DialPort(app_.state.MuoShi));
}

void Shell::DestroyMain() {
  if (!main_) return;
  if (removeTray) removeTray();
  // A download or latency test still running for the window stops before
  // the files are written: its merge or value is in them or never stored.
  main_->Expire();
  const std::string& user = app_.session.userName;
  // With no user name, no file is written.
  if (!user.empty()) {
    // A damaged file that could not be set aside is left as it is.
    if (!listFileKept_)
      catalogue::SaveNodeFile(app_.catalogue, catalogue::NodeListPath(app_.dataDirectory, user));
    if (!stateFileKept_)
      catalogue::SaveStateFile(app_.state, catalogue::StatePath(app_.dataDirectory, user));
    catalogue::LinkState& link = app_.state.current.linkState;
    // This runs after the state file is written, so it changes only the state held in memory.
    if (link == catalogue::LinkState::Connected) link = catalogue::LinkState::Disconnected;
  }
  DestroyLater(main_);
  // The window's handlers point into these; they go after the window.
  ReleaseLater([view = std::move(catalogueView_), link = std::move(connection_),
                page = std::move(settingsPage_)] {});
}

void Shell::AskConfirmation(const char* prompt) {
  // Only one question can be open at a time: a second request is ignored and the first prompt
  // stays. ShowOver dereferences main_, so the main window must exist.
  if (confirm_) return;
  app_.confirmPrompt = prompt;
  confirm_ = std::make_unique<ui::ConfirmWindow>(loop_);
  ui::ConfirmWindow& w = *confirm_;
  w.标签_温馨提示.SetText(app_.confirmPrompt);
  w.按钮_取消.onClick = [this] { CloseConfirmation(); };
  w.按钮_关闭.onClick = [this] { CloseConfirmation(); };
  w.按钮_确定.onClick = [this] { Confirmed(); };
  views_.ShowOver(w, *main_, 330, 150);
}

void Shell::CloseConfirmation() { DestroyLater(confirm_); }

void Shell::Confirmed() {
  const bool exit = ConfirmsExit(app_.confirmPrompt);
  // A prompt that matches neither constant does nothing.
  if (!exit && !ConfirmsLogout(app_.confirmPrompt)) return;
  // The hang-up may take seconds while the window stays live: the question
  // acts once, and cannot be taken back once answered.
  if (leaving_) return;
  leaving_ = true;
  ShowHangingUp();
  if (disconnect) disconnect();
  leaving_ = false;
  // Terminate destroys the main window while the hang-up runs, and then nothing more is left to do
  // here.
  if (!main_) return;  // the program was ended meanwhile
  if (!exit) {
    app_.returnedFromLogout = true;
    // For a logout, the login window opens before the main window goes, so the program always has
    // a window.
    OpenLogin();
  }
  DestroyMain();
  CloseConfirmation();
}

void Shell::ShowHangingUp() {
  if (!confirm_) return;
  ui::ConfirmWindow& w = *confirm_;
  // The buttons stay disabled until the window goes, so the question cannot be answered again or
  // withdrawn.
  w.按钮_确定.SetEnabled(false);
  w.按钮_取消.SetEnabled(false);
  w.按钮_关闭.SetEnabled(false);
  w.标签_温馨提示.SetText(kHangingUpText);
}

void Shell::Terminate() {
  adapterGuard_.Cancel();  // a choice still open ends as cancelled
  // An exit or logout already hanging up is waited for where it runs.
  if (main_ && disconnect && !leaving_) disconnect();
  if (login_) DestroyLogin();
  DestroyLater(confirm_);
  DestroyMain();
}

}  // namespace dudivizo::app
