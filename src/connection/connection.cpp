#include "connection/connection.h"

#include "catalogue/selection.h"
#include "connection/link_display.h"
#include "connection/link_rules.h"

namespace dudivizo::connection {

using catalogue::LinkState;

LibraryCalls::LibraryCalls(ui::EventLoop& loop, ui::Workers& workers, const ui::LifeToken& owner,
                           bool inlineCalls)
    : loop_(loop), workers_(workers), owner_(owner), inline_(inlineCalls) {}

void LibraryCalls::Run(std::function<int()> call, std::function<void(int)> done) {
  ++pending_;
  auto finish = [this, done = std::move(done)](int result) {
    --pending_;
    done(result);
  };
  if (inline_) {
    loop_.PostFor(owner_, Deliver(life_.Watch(), std::move(finish), call()));
    return;
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(queue_->mutex);
    queue_->items.push_back({std::move(call), std::move(finish)});
    start = !queue_->running;
    queue_->running = true;
  }
  if (start) StartWorker();
}

std::function<void()> LibraryCalls::Deliver(std::weak_ptr<bool> alive,
                                            std::function<void(int)> done, int result) {
  return [alive = std::move(alive), done = std::move(done), result] {
    auto flag = alive.lock();
    if (flag && *flag) done(result);
  };
}

void LibraryCalls::StartWorker() {
  // Each run of the queue is a worker of its own kind: one that has just
  // emptied the queue may still be ending when the next call comes.
  const std::string kind = "vpn-calls-" + std::to_string(++workerCount_);
  const bool started =
      workers_.Start(kind, owner_, [alive = life_.Watch(), queue = queue_](ui::Job& job) {
        for (;;) {
          Item item;
          {
            std::lock_guard<std::mutex> hold(queue->mutex);
            if (queue->items.empty() || job.stopping()) {
              queue->items.clear();
              queue->running = false;
              return;
            }
            item = std::move(queue->items.front());
            queue->items.pop_front();
          }
          const int result = item.call();
          job.Post(Deliver(alive, std::move(item.done), result));
        }
      });
  if (started) return;
  // No thread: every waiting call fails as a refused one does.
  std::deque<Item> failed;
  {
    std::lock_guard<std::mutex> hold(queue_->mutex);
    failed.swap(queue_->items);
    queue_->running = false;
  }
  for (Item& item : failed) loop_.PostFor(owner_, Deliver(life_.Watch(), std::move(item.done), 0));
}

Connection::Connection(ConnectionContext context)
    : context_(std::move(context)),
      w_(*context_.window),
      calls_(*context_.loop, *context_.workers, w_.token(), context_.inlineCalls) {}

Connection::~Connection() { StatusChannel::Disconnect(channel_); }

void Connection::Bind() {
  w_.按钮_连接.onClick = [this] {
    if (w_.按钮_连接.text() == catalogue::kConnectCaption) {
      ConnectSelectedNode();
    } else {
      DisconnectNode();
    }
  };
  w_.按钮_切换IP.onClick = [this] { OneKeySwitch(); };
  w_.时钟_连接后执行.onTick = [this] { SupervisionTick(); };
  w_.时钟_一键切换启动.onTick = [this] { SwitchRedialTick(); };
  // Reports come on the library's threads; they are applied on the
  // user-interface thread in the order reported, while the window lives.
  channel_ = StatusChannel::Connect([this, loop = context_.loop, guard = MakeGuard()](
                                        std::string message, int code) {
    loop->Post(guard.Wrap([this, message = std::move(message), code] { OnStatus(message, code); }));
  });
}

ui::EventLoop::Task Connection::Guard::Wrap(ui::EventLoop::Task task) const {
  return [window = window, self = self, task = std::move(task)] {
    auto w = window.lock();
    auto s = self.lock();
    if (w && *w && s && *s) task();
  };
}

void Connection::SetButtons(bool enabled) {
  w_.按钮_连接.SetEnabled(enabled);
  w_.按钮_切换IP.SetEnabled(enabled);
}

void Connection::ShowDisconnected() {
  w_.按钮_连接.SetText(catalogue::kConnectCaption);
  w_.标签_状态0.SetText("状态：已断开");
}

void Connection::EndLink(const std::string& event) {
  w_.时钟_连接后执行.SetPeriod(0);
  ShowDisconnected();
  if (!event.empty()) w_.标签_状态1.SetText(event);
  link() = LinkState::Disconnected;
  ResetLinkDisplay();
}

void Connection::EndRefusedDial(const std::string& event) {
  EndLink(event);
  Tell(LinkChange::Failed, event);
}

void Connection::Tell(LinkChange change, const std::string& event) {
  if (!context_.linkChanged) return;
  LinkEvent e;
  e.change = change;
  e.message = event.starts_with(" | ") ? event.substr(3) : event;
  e.province = current().province;
  e.city = current().city;
  context_.linkChanged(e);
}

void Connection::ResetLinkDisplay() { connection::ResetLinkDisplay(w_, *context_.state); }

void Connection::ConnectSelectedNode() {
  SetButtons(false);
  if (!context_.selectedNode->domain.empty()) current() = *context_.selectedNode;
  link() = LinkState::Disconnected;
  DialCurrentNode(static_cast<int32_t>(context_.state->MuoShi), [this](bool started) {
    if (started) return;  // the status reports take over
    EndRefusedDial(" | 连接VPN失败 请重启系统");
    SetButtons(true);
  });
}

void Connection::DialCurrentNode(int32_t protocol, std::function<void(bool)> then) {
  DialRequest request;
  request.server = ServerFor(current().domain, protocol);
  request.user = context_.session->userName;
  request.password = context_.session->password;
  request.protocol = protocol;
  request.workFile = WorkFilePath();
  link() = LinkState::Connecting;
  calls_.Run([library = context_.library, request] { return library->Dial(request); },
             [this, then = std::move(then)](int result) {
               if (result == 0) link() = LinkState::Disconnected;
               if (then) then(result != 0);
             });
}

void Connection::HangUp(std::function<void(bool)> then) {
  VpnLibrary* library = context_.library;
  ++hangUpsUnderWay_;
  // Nothing was ever dialled through the library: there is nothing to end.
  calls_.Run([library] { return library->Used() ? library->HangUp() : 0; },
             [this, then = std::move(then)](int result) {
               --hangUpsUnderWay_;
               if (then) then(result != 0);
             });
}

void Connection::DisconnectNode(std::function<void()> finished) {
  SetButtons(false);
  link() = LinkState::Disconnecting;
  w_.按钮_连接.SetText("断开中..");
  w_.标签_状态0.SetText("状态：断开中..");
  w_.标签_状态1.SetText(" | 节点断开中..");
  // Supervision ends before the hang-up, which runs off this thread: a tick
  // meanwhile would take the link being ended for a drop, redial it or
  // switch the adapter off. A one-key switch on its way to its redial ends
  // too: exit and logout must not leave a tunnel behind them.
  w_.时钟_连接后执行.SetPeriod(0);
  EndSwitch();
  HangUp([this, finished = std::move(finished)](bool) {
    EndLink(" | 节点已断开");
    SetButtons(true);
    if (finished) finished();
  });
}

void Connection::DisconnectFromMenu() {
  if (!catalogue::SelectionValid(*context_.selectedItem)) return;
  if (link() != LinkState::Connected) return;
  if (current().domain != context_.selectedNode->domain) return;
  DisconnectNode();
}

void Connection::OnStatus(const std::string& message, int code) {
  const LinkState before = link();
  switch (code) {
    case 0:
      w_.按钮_连接.SetText(kDisconnectCaption);
      w_.标签_状态0.SetText("状态：已连接");
      link() = LinkState::Connected;
      context_.catalogue->CountConnection(current().domain);
      StartIpLookup();
      if (w_.选择框_自动最小化.checked() && context_.hideWindow) context_.hideWindow();
      context_.state->reconnect.lastConnectTick = ReconnectClock();
      context_.state->reconnect.reconnectPending = 0;
      w_.时钟_连接后执行.SetPeriod(1000);
      SetButtons(true);
      break;
    case 1:
      w_.按钮_连接.SetText("连接中..");
      w_.标签_状态0.SetText("状态：连接中..");
      link() = LinkState::Connecting;
      break;
    case 2:
      ShowDisconnected();
      link() = LinkState::Disconnected;
      SetButtons(true);
      break;
    case 4:
    case 6:
      EndLink({});
      if (code == 4) SetButtons(true);
      break;
    case 5:
      // A hang-up's report that comes after the hang-up has returned (or
      // one of a link already down) is old news: it must not take a link
      // shown as ended back to "断开中..", nor hold up a redial.
      if (hangUpsUnderWay_ == 0 && link() != LinkState::Connected) break;
      link() = LinkState::Disconnecting;
      w_.按钮_连接.SetText("断开中..");
      w_.标签_状态0.SetText("状态：断开中..");
      break;
    default:
      break;
  }
  if (message != "24") w_.标签_状态1.SetText(" | " + message);
  if (std::optional<LinkChange> change = ChangeOf(before, code))
    Tell(*change, message == "24" ? std::string() : message);
}

void Connection::StartIpLookup() {
  const uint64_t generation = ++linkGeneration_;
  const std::string kind = "ip-lookup-" + std::to_string(++lookups_);
  const bool started = context_.workers->Start(
      kind, w_.token(),
      [this, generation, host = context_.serviceHost, guard = MakeGuard()](ui::Job& job) {
        for (int attempt = 1; attempt <= 3 && !job.stopping(); ++attempt) {
          if (auto info = FetchIpInfo(host, job.stop())) {
            job.Post(guard.Wrap([this, generation, info = *std::move(info)] {
              ShowAddress(generation, "当前IP：" + info.address, "归属地：" + info.location);
            }));
            return;
          }
          if (attempt == 1) {
            job.Post(guard.Wrap([this, generation] {
              ShowAddress(generation, "当前IP：查询中...", "归属地：查询中...");
            }));
          }
        }
      });
  if (!started) {
    w_.标签_当前IP.SetText("当前IP：查询错误...");
    w_.标签_归属地.SetText("归属地：查询错误...");
  }
}

void Connection::ShowAddress(uint64_t generation, const std::string& ip,
                             const std::string& location) {
  // A slow answer for a link that has gone since, or been replaced, is old news.
  if (generation != linkGeneration_ || link() != LinkState::Connected) return;
  w_.标签_当前IP.SetText(ip);
  w_.标签_归属地.SetText(location);
}

void Connection::UpdateLinkMenu() {
  auto& entries = w_._右键菜单.entries();
  ui::MenuEntry& connect = entries[catalogue::kMenuConnect];
  ui::MenuEntry& disconnect = entries[catalogue::kMenuDisconnect];
  connect = {"连接VPN(&Q)", false, connect.onChoose};
  disconnect = {"断开VPN(&W)", false, disconnect.onChoose};
  if (!catalogue::SelectionValid(*context_.selectedItem)) return;
  if (context_.selectedNode->YanChi == -1) return;
  switch (link()) {
    case LinkState::Connected: {
      const bool same = context_.selectedNode->domain == current().domain;
      connect.enabled = !same;
      disconnect.enabled = same;
      break;
    }
    case LinkState::Connecting:
      connect.caption = "连接中..";
      break;
    case LinkState::Disconnecting:
      disconnect.caption = "断开中..";
      break;
    default:
      connect.enabled = true;
  }
}

bool Connection::CheckDrop() {
  catalogue::ReconnectSettings& r = context_.state->reconnect;
  if (!r.GengHuan && !r.HuiFu) return false;
  if (!context_.library->Ip().empty()) return false;
  // A link the library has already reported down was told of then.
  const bool told = link() != LinkState::Connected;
  if (r.HuiFu) {
    w_.时钟_连接后执行.SetPeriod(0);
    if (!r.HF_WangKa.empty()) {
      w_.标签_状态1.SetText(" | 已禁用网卡");
      if (context_.disableAdapter) context_.disableAdapter(r.HF_WangKa);
    }
  }
  link() = LinkState::Disconnecting;
  w_.按钮_连接.SetText(catalogue::kConnectCaption);
  w_.标签_状态0.SetText("状态：已断开");
  w_.标签_当前IP.SetText("当前IP：未连接");
  w_.标签_归属地.SetText("归属地：未连接");
  if (!told) Tell(LinkChange::Dropped, {});
  return true;
}

bool Connection::CheckTimedReconnect() {
  catalogue::ReconnectSettings& r = context_.state->reconnect;
  if (!r.ChongLian) return false;
  const int64_t now = ReconnectClock();
  if (!TimedReconnectDue(now, r.lastConnectTick, r.CL_JianGe)) return false;
  r.lastConnectTick = now;
  link() = LinkState::Disconnecting;
  w_.按钮_连接.SetText("断开中..");
  w_.标签_状态0.SetText("状态：断开中..");
  w_.标签_状态1.SetText(" | 定时 重新连接中..");
  return true;
}

void Connection::SupervisionTick() {
  // A one-key switch is on its way to its own redial; its hang-up is no drop.
  if (switching_) return;
  catalogue::ReconnectSettings& r = context_.state->reconnect;
  if (r.reconnectPending == 0) {
    // A dial under way is no drop: its address stays empty until the link
    // is up, and it ends in a report of its own (0, 2 or 4). Taking it for
    // a drop would hang up every redial that needs more than a tick.
    if (link() == LinkState::Connecting) return;
    if (CheckDrop() || CheckTimedReconnect()) {
      r.reconnectPending = 1;
      // The link counts as down once the hang-up has returned; until then
      // the ticks wait.
      HangUp([this](bool) {
        // A dial or hang-up of the user's since then has the link now.
        if (link() != LinkState::Disconnecting) return;
        link() = LinkState::Disconnected;
        // Supervision stopped (the adapter guard's drop): no redial
        // follows, so the window ends ready to dial, whatever the hang-up
        // reported meanwhile.
        if (w_.时钟_连接后执行.period() == 0) {
          ShowDisconnected();
          SetButtons(true);
        }
      });
    }
    return;
  }
  if (link() != LinkState::Disconnected) return;
  r.reconnectPending = 0;
  DialCurrentNode(static_cast<int32_t>(context_.state->MuoShi), [this](bool started) {
    if (!started) EndRefusedDial(" | 连接失败,请重启电脑");
  });
}

void Connection::OneKeySwitch() {
  const LinkState was = link();
  if (was == LinkState::Connecting || was == LinkState::Disconnecting) return;
  if (current().domain.empty()) {
    std::optional<catalogue::Node> fastest = PickFastestNode(*context_.catalogue);
    if (!fastest) return;
    current() = *fastest;
  }
  SetButtons(false);
  switching_ = true;
  const uint64_t which = ++switches_;
  auto wait = [this, which] {
    if (!switching_ || which != switches_) return;  // a disconnect ended it meanwhile
    link() = LinkState::Disconnected;
    ResetLinkDisplay();
    w_.时钟_一键切换启动.SetPeriod(1000);
  };
  if (was != LinkState::Connected) {
    wait();
    return;
  }
  link() = LinkState::Disconnecting;
  w_.按钮_连接.SetText("断开中..");
  w_.标签_状态0.SetText("状态：断开中..");
  w_.标签_状态1.SetText(" | 一键切换 断开中...");
  HangUp([this, wait, which](bool) {
    if (!switching_ || which != switches_) return;
    w_.按钮_连接.SetText("连接中..");
    w_.标签_状态0.SetText("状态：连接中..");
    link() = LinkState::Connecting;
    w_.标签_状态1.SetText(" | 一键切换 等待重连..");
    wait();
  });
}

void Connection::EndSwitch() {
  switching_ = false;
  w_.时钟_一键切换启动.SetPeriod(0);
}

void Connection::SwitchRedialTick() {
  w_.按钮_切换IP.SetEnabled(true);
  EndSwitch();
  DialCurrentNode(static_cast<int32_t>(context_.state->MuoShi), [this](bool started) {
    if (!started) EndRefusedDial(" | 连接VPN失败");
    SetButtons(true);
  });
}

}  // namespace dudivizo::connection
