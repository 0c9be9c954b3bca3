#include "adapters/network_manager.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "adapters/adapters.h"
#include "adapters/libnm.h"

namespace dudivizo::adapters {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A bus that accepts but does not answer is given up on after this, and the
// interface counts as one NetworkManager does not manage.
constexpr milliseconds kReachWithin{3000};
// NetworkManager answers a switch in moments; polkit may take a while on a
// busy machine. An activation still under way then is left to go on.
constexpr milliseconds kSwitchWithin{8000};
// How long the end waits for libnm and GIO to let go of the context.
constexpr milliseconds kReleaseWithin{1000};

// The answer of one asynchronous call. The callback holds a share of it, so
// an answer arriving after the caller stopped waiting lands safely.
struct Answer {
  bool arrived = false;
  GAsyncResult* result = nullptr;  // holds the call's source object (the client, say)
  ~Answer() { Forget(); }
  void Forget() {
    if (result != nullptr) g_object_unref(result);
    result = nullptr;
  }
};

void Store(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
  (*answer)->result = G_ASYNC_RESULT(g_object_ref(result));
  (*answer)->arrived = true;
}

void Released(gpointer flag, GObject*) {
  std::unique_ptr<std::shared_ptr<bool>> released(static_cast<std::shared_ptr<bool>*>(flag));
  **released = true;
}

// One conversation with NetworkManager on a private main context, which is
// the thread's default while the conversation lasts, so libnm and GIO deliver
// their answers there; it ends at `deadline` or once `stop` is requested.
class Conversation {
 public:
  Conversation(Clock::time_point deadline, std::stop_token stop) : deadline_(deadline) {
    onStop_.emplace(std::move(stop), Wake{this});
    g_main_context_push_thread_default(context_);
  }
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // A client on a bus connection of our own; nullptr when NetworkManager's
  // bus does not answer before `until`.
  NMClient* Connect(Clock::time_point until);
  // Starts a call: `start` is given the callback and its data.
  template <typename Start>
  std::shared_ptr<Answer> Ask(Start&& start) {
    auto answer = std::make_shared<Answer>();
    asked_.push_back(answer);
    start(&Store, new std::shared_ptr<Answer>(answer));
    return answer;
  }
  // Waits for `answer`; nullptr when the deadline, `until` or a stop came first.
  GAsyncResult* Await(const std::shared_ptr<Answer>& answer, Clock::time_point until);
  // Runs the context until `done` holds; false when the deadline, `until` or
  // a stop came first.
  bool RunUntil(const std::function<bool()>& done, Clock::time_point until);
  GCancellable* cancellable() const { return cancel_; }
  bool stopped() const { return stopped_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  // Runs on the thread that requests the stop: it only wakes the context.
  struct Wake {
    Conversation* talk;
    void operator()() const noexcept {
      talk->stopped_ = true;
      g_main_context_wakeup(talk->context_);
    }
  };

  // The bus connection of our own (a shared one would end the process when
  // the bus goes away); false when it is not open before `until`.
  bool OpenBus(Clock::time_point until);
  // One blocking iteration of the context, woken at `until` at the latest.
  void Iterate(Clock::time_point until);
  bool AllAnswered() const;

  GMainContext* const context_ = g_main_context_new();
  GCancellable* const cancel_ = g_cancellable_new();
  const Clock::time_point deadline_;
  std::atomic<bool> stopped_{false};
  std::optional<std::stop_callback<Wake>> onStop_;  // ended before the context
  std::vector<std::shared_ptr<Answer>> asked_;
  GDBusConnection* bus_ = nullptr;
  NMClient* client_ = nullptr;
};

Conversation::~Conversation() {
  onStop_.reset();
  g_cancellable_cancel(cancel_);
  auto released = std::make_shared<bool>(client_ == nullptr);
  if (client_ != nullptr) {
    // libnm finishes its own work on our context after the last reference goes.
    g_object_weak_ref(nm_client_get_context_busy_watcher(client_), &Released,
                      new std::shared_ptr<bool>(released));
    g_clear_object(&client_);
  }
  if (bus_ != nullptr) {
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_clear_object(&bus_);
  }
  // An answer holds its call's source object (the client, say), which ends
  // only with its last reference; cancelled calls still answer.
  const Clock::time_point end = Clock::now() + kReleaseWithin;
  for (;;) {
    for (const auto& answer : asked_) answer->Forget();
    if ((*released && AllAnswered()) || Clock::now() >= end) break;
    Iterate(end);
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
  g_object_unref(cancel_);
}

void Conversation::Iterate(Clock::time_point until) {
  const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
  if (left.count() <= 0) return;
  GSource* alarm = g_timeout_source_new(static_cast<guint>(left.count()));
  g_source_set_callback(
      alarm, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(alarm, context_);
  g_main_context_iteration(context_, TRUE);
  g_source_destroy(alarm);
  g_source_unref(alarm);
}

bool Conversation::AllAnswered() const {
  for (const auto& answer : asked_) {
    if (!answer->arrived) return false;
  }
  return true;
}

bool Conversation::RunUntil(const std::function<bool()>& done, Clock::time_point until) {
  until = std::min(until, deadline_);
  while (!done()) {
    if (stopped_ || Clock::now() >= until) return false;
    Iterate(until);
  }
  return true;
}

GAsyncResult* Conversation::Await(const std::shared_ptr<Answer>& answer, Clock::time_point until) {
  return RunUntil([&] { return answer->arrived; }, until) ? answer->result : nullptr;
}

bool Conversation::OpenBus(Clock::time_point until) {
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return false;
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  const auto connected = Ask([&](GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_new_for_address(address, flags, nullptr, cancel_, done, data);
  });
  g_free(address);
  GAsyncResult* result = Await(connected, until);
  if (result != nullptr) bus_ = g_dbus_connection_new_for_address_finish(result, nullptr);
  return bus_ != nullptr;
}

NMClient* Conversation::Connect(Clock::time_point until) {
  if (!OpenBus(until)) return nullptr;
  const auto ready = Ask([&](GAsyncReadyCallback done, gpointer data) {
    g_async_initable_new_async(
        NM_TYPE_CLIENT, G_PRIORITY_DEFAULT, cancel_, done, data, NM_CLIENT_DBUS_CONNECTION, bus_,
        NM_CLIENT_INSTANCE_FLAGS,
        static_cast<guint>(NM_CLIENT_INSTANCE_FLAGS_NO_AUTO_FETCH_PERMISSIONS), nullptr);
  });
  GAsyncResult* result = Await(ready, until);
  if (result == nullptr) return nullptr;
  GObject* source = g_async_result_get_source_object(result);
  GObject* client = g_async_initable_new_finish(G_ASYNC_INITABLE(source), result, nullptr);
  g_object_unref(source);
  if (client != nullptr) client_ = NM_CLIENT(client);
  return client_;
}

// The device NetworkManager has for interface `name` and manages; a profile
// for a software device NetworkManager has not created is no device yet.
NMDevice* ManagedDevice(NMClient* client, const std::string& name) {
  const GPtrArray* devices = nm_client_get_devices(client);
  for (guint i = 0; devices != nullptr && i < devices->len; ++i) {
    auto* device = static_cast<NMDevice*>(devices->pdata[i]);
    const char* iface = nm_device_get_iface(device);
    if (iface != nullptr && name == iface && nm_device_is_real(device))
      return nm_device_get_managed(device) ? device : nullptr;
  }
  return nullptr;
}

NmSwitch Disconnect(Conversation& talk, NMDevice* device, std::string& profile) {
  if (NMActiveConnection* active = nm_device_get_active_connection(device)) {
    if (const char* uuid = nm_active_connection_get_uuid(active)) profile = uuid;
  }
  if (nm_device_get_state(device) <= NM_DEVICE_STATE_DISCONNECTED) return NmSwitch::Switched;
  const auto answer = talk.Ask([&](GAsyncReadyCallback done, gpointer data) {
    nm_device_disconnect_async(device, talk.cancellable(), done, data);
  });
  GAsyncResult* result = talk.Await(answer, talk.deadline());
  return result != nullptr && nm_device_disconnect_finish(device, result, nullptr)
             ? NmSwitch::Switched
             : NmSwitch::Refused;
}

bool Settled(NMActiveConnection* active) {
  const NMActiveConnectionState state = nm_active_connection_get_state(active);
  return state == NM_ACTIVE_CONNECTION_STATE_ACTIVATED ||
         state >= NM_ACTIVE_CONNECTION_STATE_DEACTIVATING;
}

// A profile that cannot come up fails within moments; one still being
// activated at the deadline (a slow DHCP server, say) is under way.
NmSwitch Activate(Conversation& talk, NMClient* client, NMDevice* device,
                  const std::string& profile) {
  if (nm_device_get_state(device) == NM_DEVICE_STATE_ACTIVATED) return NmSwitch::Switched;
  NMRemoteConnection* remembered =
      profile.empty() ? nullptr : nm_client_get_connection_by_uuid(client, profile.c_str());
  // Without a profile NetworkManager picks the device's best one itself.
  NMConnection* connection = remembered != nullptr ? NM_CONNECTION(remembered) : nullptr;
  const auto answer = talk.Ask([&](GAsyncReadyCallback done, gpointer data) {
    nm_client_activate_connection_async(client, connection, device, nullptr, talk.cancellable(),
                                        done, data);
  });
  GAsyncResult* result = talk.Await(answer, talk.deadline());
  NMActiveConnection* active =
      result != nullptr ? nm_client_activate_connection_finish(client, result, nullptr) : nullptr;
  if (active == nullptr) return NmSwitch::Refused;
  talk.RunUntil([active] { return Settled(active); }, talk.deadline());
  const bool failed =
      nm_active_connection_get_state(active) >= NM_ACTIVE_CONNECTION_STATE_DEACTIVATING;
  g_object_unref(active);
  return failed ? NmSwitch::Refused : NmSwitch::Switched;
}

}  // namespace

std::map<std::string, std::string> ActiveConnectionNames(milliseconds within) {
  std::map<std::string, std::string> names;
  Conversation talk(Clock::now() + within, {});
  NMClient* client = talk.Connect(talk.deadline());
  if (client == nullptr || !nm_client_get_nm_running(client)) return names;
  const GPtrArray* devices = nm_client_get_devices(client);
  for (guint i = 0; devices != nullptr && i < devices->len; ++i) {
    auto* device = static_cast<NMDevice*>(devices->pdata[i]);
    NMActiveConnection* active = nm_device_get_active_connection(device);
    const char* iface = nm_device_get_iface(device);
    const char* id = active != nullptr ? nm_active_connection_get_id(active) : nullptr;
    if (iface != nullptr && id != nullptr && *id != '\0') names.emplace(iface, id);
  }
  return names;
}

NmSwitch SwitchWithNetworkManager(const std::string& name, bool up, std::string& profile,
                                  std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  Conversation talk(start + kSwitchWithin, std::move(stop));
  NMClient* client = talk.Connect(start + kReachWithin);
  // A stop is no answer: whether NetworkManager manages it is not known.
  if (client == nullptr) return talk.stopped() ? NmSwitch::Refused : NmSwitch::NotManaged;
  NMDevice* device = nm_client_get_nm_running(client) ? ManagedDevice(client, name) : nullptr;
  if (device == nullptr) return NmSwitch::NotManaged;
  return up ? Activate(talk, client, device, profile) : Disconnect(talk, device, profile);
}

}  // namespace dudivizo::adapters
