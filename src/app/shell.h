#pragma once
// The application shell: the process-wide state and the ways between the
// windows (sign-in, main window, the confirmation of exit and logout).
// Knows no Qt: windows are shown through a ViewHost.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/credentials.h"
#include "account/login.h"
#include "adapters/adapter_guard.h"
#include "catalogue/current_state.h"
#include "catalogue/list_view.h"
#include "catalogue/node.h"
#include "catalogue/node_files.h"
#include "connection/connection.h"
#include "connection/vpn_library.h"
#include "settings/settings_page.h"
#include "support/function_hook.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/notifier.h"
#include "ui/tray_icon.h"
#include "ui/view_host.h"
#include "ui/workers.h"

namespace dudivizo::app {

inline constexpr char kExitPrompt[] = "是否确定退出程序？";
inline constexpr char kLogoutPrompt[] = "是否确定注销？";
// What the question shows once answered, while the link is hung up.
inline constexpr char kHangingUpText[] = "正在断开连接，请稍候...";

// What a confirmed question decides, read from the question it showed.
bool ConfirmsExit(const std::string& prompt);
bool ConfirmsLogout(const std::string& prompt);

// Everything the program keeps for the whole run; created empty at start.
struct App {
  std::string runDirectory;
  std::string serviceHost;
  account::LoginInputs inputs;
  account::Session session;
  bool returnedFromLogout = false;
  std::string confirmPrompt;
  std::string dataDirectory;  // found at the first main window creation unless set
  catalogue::NodeCatalogue catalogue;
  catalogue::CurrentState state;
  catalogue::ViewState view;
  catalogue::Node selectedNode;  // the last valid row click's node
  catalogue::NodeRef selectedItem = 0;
  // The dialing library; vpn.so beside the executable unless set before
  // the first main window opens.
  std::unique_ptr<connection::VpnLibrary> library;
  adapters::AdapterChoice adapterChoice;
  std::string executablePath;  // for autostart
  // Diverts thread creation for the crash layer; its release at the end
  // takes the diversion out again.
  support::FunctionHook threadCreationHook{support::kTakeOutOnRelease};
};

class Shell {
 public:
  // `workers` runs the sign-in and the downloads; it must outlive the shell
  // and be stopped before `app` goes.
  Shell(App& app, ui::EventLoop& loop, ui::ViewHost& views, ui::Workers& workers);
  ~Shell();

  // Opens the sign-in window, as at start.
  void Start();
  // True while any window of the program exists; the program ends when not.
  bool HasWindows() const;
  // Ends the program the way a confirmed exit does (for SIGTERM and SIGINT).
  void Terminate();

  // Runs while the first sign-in window is created, after APP.INI was read:
  // false ends the program at once (another copy runs). Defaults to true.
  std::function<bool()> instanceGuard;
  // Operations of other parts, replaceable in tests.
  std::function<void()>
      writeSoftwareSettings;  // exit request, before the question; default: pz.ini
  // Exit and logout, before leaving; default: hang up and wait for it.
  std::function<void()> disconnect;
  std::function<void()> bindTray;    // main window created
  std::function<void()> removeTray;  // main window about to be destroyed
  // Switches the adapter off after a drop; default: the adapter guard.
  std::function<void(const std::string& adapter)> disableAdapter;
  // Tests: the library's calls run at once on the user-interface thread.
  bool inlineLibraryCalls = false;
  // The notification-area icon while a main window exists; none when unset.
  ui::TrayIcon* tray = nullptr;
  // Tells of a link that came up, dropped or failed while the main window
  // is out of sight; none when unset.
  ui::Notifier* notifier = nullptr;

  connection::Connection* connection() const { return connection_.get(); }
  adapters::AdapterGuard& adapterGuard() { return adapterGuard_; }

  ui::LoginWindow* login() const { return login_.get(); }
  ui::MainWindow* main() const { return main_.get(); }
  ui::ConfirmWindow* confirm() const { return confirm_.get(); }

 private:
  void OpenLogin();
  void DestroyLogin();
  void OpenMain();
  void BindMainButtons(ui::MainWindow& w);
  // Tells in the status line what became of a damaged account file.
  void ShowFileLoad(ui::MainWindow& w, catalogue::FileLoad load, const std::string& path,
                    const std::string& what);
  catalogue::CatalogueView& MakeCatalogueView(ui::MainWindow& w);
  void StartDownload();
  // Measures the selected node's latency, or every node's.
  void StartLatencyTest(bool everyNode);
  void MakeConnection(ui::MainWindow& w);
  void TellLinkChange(const connection::LinkEvent& event);
  void BindTray();
  void OnTrayEvent(int code);
  // Hides the main window where a notification area can bring it back,
  // else minimises it to the taskbar.
  void HideMain();
  void ToggleMain();
  void RequestExit();  // the close button's question, settings written first
  void MakeSettingsPage(ui::MainWindow& w);
  void HangUpAndWait();
  void DestroyMain();
  void AskConfirmation(const char* prompt);
  void CloseConfirmation();
  void Confirmed();
  // The answered question: its buttons off, the hang-up under way told.
  void ShowHangingUp();
  void StartLogin();
  // Destroys a window after the handler that asked for it has returned.
  template <typename W>
  void DestroyLater(std::unique_ptr<W>& window);
  // Runs `release` once the handler that asked for it, and any wait of the
  // shell's running the loop inside a handler, have returned.
  void ReleaseLater(std::function<void()> release);
  // Held while a handler of the shell runs the loop and waits.
  class NestedWait {
   public:
    explicit NestedWait(Shell& shell);
    ~NestedWait();
    NestedWait(const NestedWait&) = delete;
    NestedWait& operator=(const NestedWait&) = delete;

   private:
    Shell& shell_;
  };

  App& app_;
  ui::EventLoop& loop_;
  ui::ViewHost& views_;
  ui::Workers& workers_;
  std::unique_ptr<ui::LoginWindow> login_;
  std::unique_ptr<ui::MainWindow> main_;
  std::unique_ptr<ui::ConfirmWindow> confirm_;
  std::shared_ptr<catalogue::CatalogueView> catalogueView_;  // lives as long as main_
  std::shared_ptr<connection::Connection> connection_;       // lives as long as main_
  std::shared_ptr<settings::SettingsPage> settingsPage_;     // lives as long as main_
  adapters::AdapterGuard adapterGuard_;
  uint64_t mainGeneration_ = 0;  // counts main windows, to notice one replaced in a pause
  int pendingDestroys_ = 0;
  // The account's files that were damaged and could not be set aside:
  // the main window's end leaves them as they are.
  bool listFileKept_ = false;
  bool stateFileKept_ = false;
  bool leaving_ = false;  // a confirmed exit or logout is hanging up
  int nestedWaits_ = 0;
  std::vector<std::function<void()>> parked_;  // releases held until the waits are over
};

}  // namespace dudivizo::app
