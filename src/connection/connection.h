#pragma once
// The main window's connection: dialing and hanging up through the dialing
// library, its status reports, the public address, the supervision of the
// link and the one-key switch. Everything here runs on the user-interface
// thread; the library's blocking calls run off it, one after the other,
// and hand their results back through the event loop, so the window keeps
// painting while a dial or a hang-up takes seconds.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "account/login.h"
#include "catalogue/current_state.h"
#include "catalogue/node.h"
#include "connection/link_notice.h"
#include "connection/vpn_library.h"
#include "ui/main_window.h"
#include "ui/workers.h"

namespace dudivizo::connection {

inline constexpr char kDisconnectCaption[] = "断  开";

// The library's blocking calls, run in the order they were asked for on a
// worker of `owner`; each result reaches `done` on the user-interface
// thread, while the owner lives. With `inlineCalls` (tests) a call runs at
// once and only its result is posted.
class LibraryCalls {
 public:
  LibraryCalls(ui::EventLoop& loop, ui::Workers& workers, const ui::LifeToken& owner,
               bool inlineCalls);
  void Run(std::function<int()> call, std::function<void(int)> done);
  // Nothing asked for is still waiting for its result.
  bool Idle() const { return pending_ == 0; }

 private:
  struct Item {
    std::function<int()> call;
    std::function<void(int)> done;
  };
  struct Queue {
    std::mutex mutex;
    std::deque<Item> items;
    bool running = false;
  };
  void StartWorker();

  // A result reaches `done` only while `alive` (this object) lives too.
  static std::function<void()> Deliver(std::weak_ptr<bool> alive, std::function<void(int)> done,
                                       int result);

  ui::EventLoop& loop_;
  ui::Workers& workers_;
  const ui::LifeToken& owner_;
  bool inline_;
  ui::LifeToken life_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  uint64_t workerCount_ = 0;
  int pending_ = 0;
};

struct ConnectionContext {
  ui::MainWindow* window = nullptr;
  ui::EventLoop* loop = nullptr;
  ui::Workers* workers = nullptr;
  VpnLibrary* library = nullptr;
  catalogue::CurrentState* state = nullptr;
  catalogue::NodeCatalogue* catalogue = nullptr;
  const account::Session* session = nullptr;
  const catalogue::Node* selectedNode = nullptr;
  const catalogue::NodeRef* selectedItem = nullptr;
  std::string serviceHost;
  std::function<void()> hideWindow;  // the minimise button's action
  std::function<void(const std::string& adapter)> disableAdapter;
  // A link came up, dropped or failed; told after the window shows it.
  std::function<void(const LinkEvent& event)> linkChanged;
  bool inlineCalls = false;  // tests: the library's calls run at once
};

class Connection {
 public:
  explicit Connection(ConnectionContext context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds 按钮_连接, 按钮_切换IP and the two timers, and takes the library's
  // status reports.
  void Bind();

  // A click on 按钮_连接 showing "连  接", or "连接VPN(&Q)".
  void ConnectSelectedNode();
  // Any other click on 按钮_连接, "断开VPN(&W)" (through DisconnectFromMenu),
  // exit and logout; `finished` runs once the hang-up has returned.
  void DisconnectNode(std::function<void()> finished = {});
  // "断开VPN(&W)": disconnects only the selected node's own link.
  void DisconnectFromMenu();
  // Starts a dial of the current node; `then` learns whether it started.
  void DialCurrentNode(int32_t protocol, std::function<void(bool started)> then);
  // Hangs up; `then` learns whether the library said so.
  void HangUp(std::function<void(bool)> then);
  // One status report of the library, applied in the order reported.
  void OnStatus(const std::string& message, int code);
  void ResetLinkDisplay();
  // Sets the menu's two connection entries before it pops up.
  void UpdateLinkMenu();
  void SupervisionTick();
  void OneKeySwitch();
  void SwitchRedialTick();

  // No library call is waiting for its result.
  bool Idle() const { return calls_.Idle(); }

 private:
  catalogue::Node& current() { return context_.state->current; }
  catalogue::LinkState& link() { return context_.state->current.linkState; }
  void SetButtons(bool enabled);
  void ShowDisconnected();  // 按钮_连接 "连  接" and 标签_状态0 "状态：已断开"
  // The link is down: supervision stopped, the texts of a link that is down
  // with `event` (unless empty) as the last event, the display reset.
  void EndLink(const std::string& event);
  // A dial that the library refused: the link is down with `event`.
  void EndRefusedDial(const std::string& event);
  // Tells linkChanged of `change`; `event` as the status line shows it.
  void Tell(LinkChange change, const std::string& event);
  void StartIpLookup();
  // Writes the two address labels while the link `generation` is the one up.
  void ShowAddress(uint64_t generation, const std::string& ip, const std::string& location);
  bool CheckDrop();
  bool CheckTimedReconnect();
  // A one-key switch waiting for its redial gives it up.
  void EndSwitch();
  // Wraps tasks for the loop so that they run only while both this
  // connection and its window live: reports and answers can outlive either.
  // Made on the user-interface thread; Wrap may be called on any thread.
  struct Guard {
    std::weak_ptr<bool> window, self;
    ui::EventLoop::Task Wrap(ui::EventLoop::Task task) const;
  };
  Guard MakeGuard() const { return {w_.token().Watch(), life_.Watch()}; }

  ConnectionContext context_;
  ui::MainWindow& w_;
  LibraryCalls calls_;
  uint64_t linkGeneration_ = 0;  // counts the links that came up
  uint64_t lookups_ = 0;
  bool switching_ = false;   // from a one-key switch until its redial
  uint64_t switches_ = 0;    // counts the switches, to tell a stale hang-up's answer
  int hangUpsUnderWay_ = 0;  // hang-ups asked of the library whose answer is still to come
  uint64_t channel_ = 0;     // our connection to the status reports
  ui::LifeToken life_;
};

}  // namespace dudivizo::connection
