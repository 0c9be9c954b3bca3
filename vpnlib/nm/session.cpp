/*
 * Drives NetworkManager through libnm on one GMainContext, one dial at a time. Each dial is an
 * Attempt with an id that moves through Checking, Adding, Activating and Up. Every asynchronous
 * step checks Current(id) when its answer comes, so answers for a replaced or failed attempt
 * change nothing but their own cleanup. The NMClient is created on first use over a private
 * system-bus connection: callers queue as waiters, and a generation counter plus a deadline make
 * late answers of an abandoned start harmless. Added profiles are in-memory, known by UUID in
 * ownProfiles_ until a deletion succeeds. HangUp and Shutdown wait on the in-flight counters and,
 * for hang-up, on the connection being deactivated, each bounded by a timer.
 */
#include "session.h"

#include <utility>

#include "failure_text.h"
#include "messages.h"
#include "safely.h"
#include "timer.h"

namespace dudivizo::vpnnm {
namespace {

using std::chrono::milliseconds;

// A dial through a bus that does not answer must fail well within 2 s.
constexpr milliseconds kClientDeadline{1500};
// The address normally arrives with the activated state or just after it.
constexpr milliseconds kAddressDeadline{3000};
// A hang-up reports done after this long even if the watched connection never reaches an ended
// state.
constexpr milliseconds kHangUpDeadline{5000};
// Bounds how long Shutdown waits for outstanding profile adds and deletes before running its
// callback.
constexpr milliseconds kShutdownDeadline{2000};
// How long the end waits for libnm to release the context.
constexpr milliseconds kReleaseDeadline{1000};

// A VPN connection whose VPN state is failed or disconnected counts as ended before its active
// state reaches deactivated; any other connection ends only at deactivated.
bool Ended(NMActiveConnection* active) {
  if (NM_IS_VPN_CONNECTION(active)) {
    NMVpnConnectionState state = nm_vpn_connection_get_vpn_state(NM_VPN_CONNECTION(active));
    if (state == NM_VPN_CONNECTION_STATE_FAILED || state == NM_VPN_CONNECTION_STATE_DISCONNECTED)
      return true;
  }
  return nm_active_connection_get_state(active) == NM_ACTIVE_CONNECTION_STATE_DEACTIVATED;
}

// Matches by pointer identity against the client's current list; a null list counts as not listed.
bool Listed(NMClient* client, NMActiveConnection* active) {
  const GPtrArray* all = nm_client_get_active_connections(client);
  for (guint i = 0; all != nullptr && i < all->len; ++i) {
    if (all->pdata[i] == active) return true;
  }
  return false;
}

// Only the first IPv4 address is read; no config or no addresses gives "", the same value
// published while no link is up.
std::string Ip4Address(NMActiveConnection* active) {
  NMIPConfig* config = nm_active_connection_get_ip4_config(active);
  if (config == nullptr) return "";
  GPtrArray* addresses = nm_ip_config_get_addresses(config);
  if (addresses == nullptr || addresses->len == 0) return "";
  const char* text = nm_ip_address_get_address(static_cast<NMIPAddress*>(addresses->pdata[0]));
  return text != nullptr ? text : "";
}

// Profiles are known by UUID: NetworkManager keeps in-memory profiles
// across its own restart, under a new D-Bus path.
std::string UuidOf(NMRemoteConnection* profile) {
  const char* uuid = nm_connection_get_uuid(NM_CONNECTION(profile));
  return uuid != nullptr ? uuid : "";
}

// All three must hold: the name equals the dial's entry, the type is VPN, and the profile is
// unsaved (in memory only), so a saved profile of the same name never matches.
bool OursToReplace(NMRemoteConnection* profile, const std::string& entry) {
  NMConnection* connection = NM_CONNECTION(profile);
  const char* id = nm_connection_get_id(connection);
  return id != nullptr && entry == id &&
         nm_connection_is_type(connection, NM_SETTING_VPN_SETTING_NAME) &&
         (nm_remote_connection_get_flags(profile) & NM_SETTINGS_CONNECTION_FLAG_UNSAVED) != 0;
}

// Weak-reference notify for libnm's busy watcher: when that object is finalized the shared counter
// drops by one and the heap copy of the shared_ptr made in DropClient is freed; the shared_ptr
// keeps the counter alive on its own.
void ForgetBusyWatcher(gpointer count, GObject*) {
  auto* shared = static_cast<std::shared_ptr<int>*>(count);
  --**shared;
  delete shared;
}

}  // namespace

// One dial. profileUuid is set once NetworkManager accepts the profile, and a non-empty value
// makes Abandon delete it. active and config each hold a reference released by Unwatch.
// lastProgress is compared by pointer to skip a repeated progress message.
struct Session::Attempt {
  unsigned id = 0;
  DialRequest request;
  const Protocol* protocol = nullptr;
  Phase phase = Phase::Checking;
  std::string profileUuid;
  NMActiveConnection* active = nullptr;
  NMIPConfig* config = nullptr;  // watched for its addresses while the address is awaited
  std::unique_ptr<Timer> addressDeadline;
  const char* lastProgress = nullptr;
};

// One pending hang-up, however many HangUp calls it serves: each call adds a waiter with its own
// status callback and completion, while active holds the one connection watched until it ends.
struct Session::HangUpWait {
  NMActiveConnection* active = nullptr;
  std::vector<std::pair<StatusCallback, std::function<void()>>> waiters;
  std::unique_ptr<Timer> deadline;
};

// Heap record given to libnm as user data; Finish takes ownership and deletes it after its single
// use.
struct Session::AsyncCall {
  Session* session;
  std::function<void(GObject*, GAsyncResult*)> done;
};

Session::Session(GMainContext* context, std::function<void(const std::string&)> publish)
    : context_(context), publish_(std::move(publish)), busy_(std::make_shared<int>(0)) {}

// closing_ is set first so Report stays silent and late answers are dropped while the rest is torn
// down.
Session::~Session() {
  closing_ = true;
  if (current_) Unwatch(*current_);
  current_.reset();
  if (hangUp_ && hangUp_->active != nullptr) {
    g_signal_handlers_disconnect_by_func(hangUp_->active, (gpointer)&Session::OnHangUpState, this);
    g_object_unref(hangUp_->active);
  }
  hangUp_.reset();
  shutdownDeadline_.reset();
  clientDeadline_.reset();
  // Cancelling makes a pending bus or client creation answer soon, so its Finish can lower
  // callsInFlight_ during the wait below.
  if (clientCancel_ != nullptr) g_cancellable_cancel(clientCancel_);
  DropClient();
  // The timer lives on the same context, so its firing also wakes the blocking iteration; the loop
  // ends when libnm has let go and every started call has answered, or after kReleaseDeadline.
  bool expired = false;
  Timer limit(context_, kReleaseDeadline, [&expired] { expired = true; });
  while (!expired && (*busy_ > 0 || callsInFlight_ > 0)) g_main_context_iteration(context_, TRUE);
  g_clear_object(&clientCancel_);
}

// Every libnm call here passes Finish with a record made by Call; the counter raised here falls in
// Finish, which is what the destructor waits on.
gpointer Session::Call(std::function<void(GObject*, GAsyncResult*)> done) {
  ++callsInFlight_;
  return new AsyncCall{this, std::move(done)};
}

void Session::Finish(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
  // The counter drops before the handler runs, so it no longer counts this call whatever the
  // handler does.
  --call->session->callsInFlight_;
  Safely([&] { call->done(source, result); });
}

// ---------------------------------------------------------------------------
// The client

void Session::EnsureClient(ClientReady ready) {
  // With a client already present the waiter is told of success (null failure) at once.
  if (client_ != nullptr) {
    ready(nullptr);
    return;
  }
  clientWaiters_.push_back(std::move(ready));
  // Only the first waiter starts a connection; later ones are answered together by ClientFinished.
  if (clientWaiters_.size() > 1) return;
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  // The system bus address cannot be found: all queued waiters fail with kBusUnreachable.
  if (address == nullptr) {
    g_clear_error(&error);
    ClientFinished(kBusUnreachable);
    return;
  }
  // A new generation marks this start; answers tagged with an older one are dropped in OnBusReady
  // and OnClientReady.
  unsigned generation = ++clientGeneration_;
  g_clear_object(&clientCancel_);
  clientCancel_ = g_cancellable_new();
  // On expiry the generation moves on so any later answer is discarded, the pending calls are
  // cancelled, a bus already stored is closed, and every waiter fails.
  clientDeadline_ = After(kClientDeadline, [this] {
    ++clientGeneration_;
    g_cancellable_cancel(clientCancel_);
    DropClient();
    ClientFinished(kBusUnreachable);
  });
  // Authenticates as a client and registers with the bus as a message-bus connection, giving a
  // connection of its own rather than the process-wide one.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address, flags, nullptr, clientCancel_, &Session::Finish,
      Call([this, generation](GObject*, GAsyncResult* result) { OnBusReady(generation, result); }));
  g_free(address);
}

void Session::OnBusReady(unsigned generation, GAsyncResult* result) {
  // The result is always finished first so the call is consumed even when it is stale.
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (generation != clientGeneration_ || closing_) {
    // A bus that arrives for an abandoned start is closed and released rather than kept.
    if (bus != nullptr) {
      g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
    return;
  }
  if (bus == nullptr) {
    ClientFinished(kBusUnreachable);
    return;
  }
  bus_ = bus;
  // The closed signal is watched before the client is built, so a bus lost during client creation
  // still ends the start through OnBusClosed.
  g_signal_connect(bus_, "closed", G_CALLBACK(&Session::OnBusClosed), this);
  g_async_initable_new_async(NM_TYPE_CLIENT, G_PRIORITY_DEFAULT, clientCancel_, &Session::Finish,
                             Call([this, generation](GObject* source, GAsyncResult* result) {
                               OnClientReady(generation, source, result);
                             }),
                             NM_CLIENT_DBUS_CONNECTION, bus_, NM_CLIENT_INSTANCE_FLAGS,
                             static_cast<guint>(NM_CLIENT_INSTANCE_FLAGS_NO_AUTO_FETCH_PERMISSIONS),
                             nullptr);
}

void Session::OnClientReady(unsigned generation, GObject* source, GAsyncResult* result) {
  // Finished before the generation check for the same reason as in OnBusReady; a stale client is
  // released.
  GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(source), result, nullptr);
  if (generation != clientGeneration_ || closing_) {
    if (object != nullptr) g_object_unref(object);
    return;
  }
  if (object == nullptr) {
    // The bus stored by OnBusReady is closed here, so a failed start leaves neither bus nor
    // client.
    DropClient();
    ClientFinished(kBusUnreachable);
    return;
  }
  client_ = NM_CLIENT(object);
  g_signal_connect(client_, "notify::" NM_CLIENT_NM_RUNNING, G_CALLBACK(&Session::OnNmRunning),
                   this);
  g_signal_connect(client_, NM_CLIENT_ACTIVE_CONNECTION_REMOVED,
                   G_CALLBACK(&Session::OnActiveRemoved), this);
  g_signal_connect(client_, NM_CLIENT_CONNECTION_ADDED, G_CALLBACK(&Session::OnProfileAppeared),
                   this);
  ClientFinished(nullptr);
}

void Session::ClientFinished(const char* failure) {
  clientDeadline_.reset();
  // The waiters are moved out before any runs, so a waiter that calls EnsureClient again finds an
  // empty queue and starts afresh instead of joining the list being walked.
  std::vector<ClientReady> waiters = std::move(clientWaiters_);
  clientWaiters_.clear();
  for (ClientReady& ready : waiters) ready(failure);
}

void Session::DropClient() {
  if (client_ != nullptr) {
    // Removes every handler this session connected on the client, so no signal reaches it after
    // the reference is dropped.
    g_signal_handlers_disconnect_by_data(client_, this);
    // libnm finishes its own work on our context after the last reference
    // goes; the context must not end before it has.
    ++*busy_;
    g_object_weak_ref(nm_client_get_context_busy_watcher(client_), &ForgetBusyWatcher,
                      new std::shared_ptr<int>(busy_));
    g_clear_object(&client_);
  }
  if (bus_ != nullptr) {
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_clear_object(&bus_);
  }
}

void Session::OnBusClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
  // The link or attempt is ended first, then the client dropped; a start still pending gets a new
  // generation so its own answers are ignored, and its waiters fail now.
  Safely([session = static_cast<Session*>(self)] {
    session->NetworkManagerGone();
    session->DropClient();
    if (!session->clientWaiters_.empty()) {
      ++session->clientGeneration_;
      session->ClientFinished(kBusUnreachable);
    }
  });
}

void Session::OnNmRunning(GObject* client, GParamSpec*, gpointer self) {
  // Only NetworkManager stopping is acted on; it becoming available again changes nothing here.
  if (!nm_client_get_nm_running(NM_CLIENT(client)))
    Safely([self] { static_cast<Session*>(self)->NetworkManagerGone(); });
}

void Session::OnActiveRemoved(NMClient* client, NMActiveConnection* active, gpointer self) {
  Safely([client, active, session = static_cast<Session*>(self)] {
    // A removal while NetworkManager is not running is treated as it being gone rather than as one
    // connection ending.
    if (!nm_client_get_nm_running(client)) return session->NetworkManagerGone();
    if (session->current_ && session->current_->active == active)
      session->End(nm_active_connection_get_state_reason(active));
    if (session->hangUp_ && session->hangUp_->active == active) {
      g_signal_handlers_disconnect_by_func(active, (gpointer)&Session::OnHangUpState, session);
      // The hang-up no longer has a connection to wait for, so it may now be settled.
      g_clear_object(&session->hangUp_->active);
      session->CheckHangUp();
    }
  });
}

// A profile of ours that comes back with a restarted NetworkManager is
// deleted at once: its link is gone, and it holds the password.
void Session::OnProfileAppeared(NMClient*, NMRemoteConnection* profile, gpointer self) {
  Safely([profile, session = static_cast<Session*>(self)] {
    // Matching by UUID finds the profile even under a new D-Bus path; the current attempt's own
    // profile is left alone.
    const std::string uuid = UuidOf(profile);
    const bool current = session->current_ && session->current_->profileUuid == uuid;
    if (!current && session->ownProfiles_.count(uuid) != 0)
      session->DeleteProfiles({uuid}, nullptr);
  });
}

void Session::NetworkManagerGone() {
  // Our profiles stay known: NetworkManager keeps in-memory profiles, the
  // password among them, across a restart, so they are deleted once it is
  // back (at the latest when the library is unloaded).
  if (current_ && current_->phase != Phase::Checking) {
    if (current_->phase == Phase::Up) {
      End(NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_STOPPED);
    } else {
      Fail(kNmNotRunning);
    }
  }
  // A pending hang-up is finished at once, since nothing it waits for can still answer.
  if (hangUp_) FinishHangUp();
}

// ---------------------------------------------------------------------------
// One attempt

void Session::Dial(DialRequest request) {
  // After Shutdown every dial is dropped without any report.
  if (shuttingDown_) return;
  // Kept so a later HangUp with no attempt still has a callback to report to.
  lastStatus_ = request.status;
  if (current_) {
    bool wasUp = current_->phase == Phase::Up;
    Abandon(std::move(current_));
    // The replaced link's address is withdrawn, though no status goes to its callback.
    if (wasUp) publish_("");
  }
  current_ = std::make_unique<Attempt>();
  // Ids start at 1; Current(id) compares against this to tell a live attempt's answers from stale
  // ones.
  current_->id = ++nextId_;
  current_->request = std::move(request);
  Progress(kPreparing);
  Check(current_->id);
}

bool Session::Current(unsigned id) const { return current_ && current_->id == id; }

void Session::Check(unsigned id) {
  Attempt& attempt = *current_;
  attempt.protocol = FindProtocol(attempt.request.protocol);
  // Each synchronous check that fails reports code 4 through Fail, which also discards the
  // attempt.
  if (attempt.protocol == nullptr) return Fail(kUnknownProtocol);
  if (!PluginInstalled(*attempt.protocol)) return Fail(attempt.protocol->missingText);
  if (!PppAvailable()) return Fail(kNoPpp);
  if (!TextsValid(attempt.request)) return Fail(kBadText);
  EnsureClient([this, id](const char* failure) {
    // The client may answer much later, by which time the attempt may have been replaced or
    // failed.
    if (!Current(id)) return;
    if (failure != nullptr) return Fail(failure);
    if (!nm_client_get_nm_running(client_)) return Fail(kNmNotRunning);
    RemoveNamesake(id);
  });
}

// A profile of the same name left by an earlier dial (of this process or
// of one that ended without cleaning up) goes before the new one comes.
// Profiles saved to disk are the user's own and are left alone.
void Session::RemoveNamesake(unsigned id) {
  // Collects the UUIDs of unsaved VPN profiles bearing this dial's name, so they are deleted
  // before the new profile is added.
  std::vector<std::string> uuids;
  const GPtrArray* all = nm_client_get_connections(client_);
  for (guint i = 0; all != nullptr && i < all->len; ++i) {
    auto* profile = static_cast<NMRemoteConnection*>(all->pdata[i]);
    if (OursToReplace(profile, current_->request.entry)) uuids.push_back(UuidOf(profile));
  }
  // Set before the deletions start, so NetworkManager going away meanwhile fails the attempt
  // instead of leaving it in Checking.
  current_->phase = Phase::Adding;
  DeleteProfiles(std::move(uuids), [this, id] {
    // Runs once every deletion has answered, or at once when none was started.
    if (Current(id)) AddProfile(id);
  });
}

void Session::AddProfile(unsigned id) {
  // The client may have been dropped while the deletions were pending.
  if (client_ == nullptr) return Fail(kNmNotRunning);
  NMConnection* profile = BuildProfile(current_->request, *current_->protocol, LoginName());
  // Serialized with all settings so the password travels with the profile; the local NMConnection
  // is freed right after.
  GVariant* settings = nm_connection_to_dbus(profile, NM_CONNECTION_SERIALIZE_ALL);
  g_object_unref(profile);
  // In memory only, so nothing reaches disk, and with autoconnect blocked, so the profile is
  // brought up only by Activate.
  auto flags = static_cast<NMSettingsAddConnection2Flags>(
      NM_SETTINGS_ADD_CONNECTION2_FLAG_IN_MEMORY |
      NM_SETTINGS_ADD_CONNECTION2_FLAG_BLOCK_AUTOCONNECT);
  // Counted so a hang-up or shutdown waits for this answer.
  ++addsInFlight_;
  nm_client_add_connection2(client_, settings, flags, nullptr, TRUE, nullptr, &Session::Finish,
                            Call([this, id](GObject* source, GAsyncResult* result) {
                              OnProfileAdded(id, source, result);
                            }));
}

void Session::OnProfileAdded(unsigned id, GObject* source, GAsyncResult* result) {
  --addsInFlight_;
  GError* error = nullptr;
  NMRemoteConnection* profile =
      nm_client_add_connection2_finish(NM_CLIENT(source), result, nullptr, &error);
  std::string uuid = profile != nullptr ? UuidOf(profile) : "";
  // Recorded even for a stale attempt, so a profile that cannot be deleted now is still deleted
  // later.
  if (profile != nullptr) ownProfiles_.insert(uuid);
  if (!Current(id)) {
    // The dial was replaced or ended meanwhile: the new profile is deleted at once.
    if (profile != nullptr) DeleteProfiles({uuid}, nullptr);
  } else if (profile == nullptr) {
    Fail(RequestFailureText(error, *current_->protocol, kProfileRejected));
  } else {
    current_->profileUuid = uuid;
    Activate(id, profile);
  }
  if (profile != nullptr) g_object_unref(profile);
  g_clear_error(&error);
  // The add counter fell, which may be what a pending hang-up or shutdown was waiting for.
  CheckHangUp();
  CheckShutdown();
}

void Session::Activate(unsigned id, NMRemoteConnection* profile) {
  current_->phase = Phase::Activating;
  // Counted so a hang-up waits for this answer before it can settle.
  ++activationsInFlight_;
  nm_client_activate_connection_async(
      client_, NM_CONNECTION(profile), nullptr, nullptr, nullptr, &Session::Finish,
      Call([this, id](GObject* source, GAsyncResult* result) { OnActivated(id, source, result); }));
}

void Session::OnActivated(unsigned id, GObject* source, GAsyncResult* result) {
  --activationsInFlight_;
  GError* error = nullptr;
  NMActiveConnection* active =
      nm_client_activate_connection_finish(NM_CLIENT(source), result, &error);
  if (!Current(id)) {
    // Deleting its profile ends it; a hang-up waits to see that.
    if (active != nullptr && hangUp_ && hangUp_->active == nullptr && !Ended(active))
      WatchHangUp(active);
  } else if (active == nullptr) {
    Fail(RequestFailureText(error, *current_->protocol, kActivationRejected));
  } else {
    Watch(active);
  }
  if (active != nullptr) g_object_unref(active);
  g_clear_error(&error);
  CheckHangUp();
}

void Session::Watch(NMActiveConnection* active) {
  Attempt& attempt = *current_;
  // The reference is taken before the type check, so Fail's Unwatch releases it in either case.
  attempt.active = NM_ACTIVE_CONNECTION(g_object_ref(active));
  if (!NM_IS_VPN_CONNECTION(active)) return Fail(kActivationRejected);
  g_signal_connect(active, "vpn-state-changed", G_CALLBACK(&Session::OnVpnState), this);
  // What happened before the signal was connected.
  NMActiveConnectionStateReason reason = nm_active_connection_get_state_reason(active);
  // The connection already left the client's list before the signal was connected, so the attempt
  // ends with the reason it gave.
  if (client_ != nullptr && !Listed(client_, active)) return End(reason);
  // Applies the state reached before the signal was connected, since no signal for it will come.
  Apply(nm_vpn_connection_get_vpn_state(NM_VPN_CONNECTION(active)), reason);
}

void Session::OnVpnState(NMVpnConnection* active, guint state, guint reason, gpointer self) {
  Safely([active, state, reason, session = static_cast<Session*>(self)] {
    // Only signals for the current attempt's connection count; one left over from a replaced
    // attempt is ignored.
    if (session->current_ && session->current_->active == NM_ACTIVE_CONNECTION(active))
      session->Apply(state, reason);
  });
}

void Session::Apply(guint state, guint reason) {
  switch (state) {
    case NM_VPN_CONNECTION_STATE_PREPARE:
    case NM_VPN_CONNECTION_STATE_NEED_AUTH:
      Progress(kPreparing);
      break;
    case NM_VPN_CONNECTION_STATE_CONNECT:
      Progress(kAuthenticating);
      break;
    case NM_VPN_CONNECTION_STATE_IP_CONFIG_GET:
      Progress(kGettingAddress);
      break;
    // Activated does not report the link up by itself; that waits until an address can be read.
    case NM_VPN_CONNECTION_STATE_ACTIVATED:
      AwaitAddress();
      break;
    case NM_VPN_CONNECTION_STATE_FAILED:
    case NM_VPN_CONNECTION_STATE_DISCONNECTED:
      End(reason);
      break;
    // Any other VPN state reports nothing.
    default:
      break;
  }
}

void Session::OnConfigChanged(GObject*, GParamSpec*, gpointer self) {
  Safely([session = static_cast<Session*>(self)] {
    // Connected both to the connection's IPv4 config property and to the config's address list;
    // each change reruns AwaitAddress until the link is up.
    if (session->current_ && session->current_->phase != Phase::Up) session->AwaitAddress();
  });
}

// The client takes an empty address for a link that is down, so the link
// is reported up only once its address can be read; a tunnel without an
// IPv4 address would only be redialed over and over, so it counts as failed.
void Session::AwaitAddress() {
  // The first call connects the config watch and starts the deadline; later calls only move the
  // address watch to a new config. Example: activated arrives with no config, so the deadline
  // starts; a config C with no addresses appears, so C is watched; its address list fills, the
  // address is read and AnnounceUp runs.
  Attempt& attempt = *current_;
  if (attempt.phase == Phase::Up) return;
  if (!Ip4Address(attempt.active).empty()) return AnnounceUp();
  if (!attempt.addressDeadline) {
    g_signal_connect(attempt.active, "notify::" NM_ACTIVE_CONNECTION_IP4_CONFIG,
                     G_CALLBACK(&Session::OnConfigChanged), this);
    attempt.addressDeadline = After(kAddressDeadline, [this] { Fail(kBadAddress); });
  }
  NMIPConfig* config = nm_active_connection_get_ip4_config(attempt.active);
  // Same config as already watched: nothing to move.
  if (config == attempt.config) return;
  if (attempt.config != nullptr) {
    g_signal_handlers_disconnect_by_func(attempt.config, (gpointer)&Session::OnConfigChanged, this);
    g_clear_object(&attempt.config);
  }
  if (config != nullptr) {
    attempt.config = NM_IP_CONFIG(g_object_ref(config));
    g_signal_connect(config, "notify::" NM_IP_CONFIG_ADDRESSES,
                     G_CALLBACK(&Session::OnConfigChanged), this);
  }
}

void Session::AnnounceUp() {
  Attempt& attempt = *current_;
  // Up is set first, so later Progress and AwaitAddress calls return at once.
  attempt.phase = Phase::Up;
  attempt.addressDeadline.reset();
  g_signal_handlers_disconnect_by_func(attempt.active, (gpointer)&Session::OnConfigChanged, this);
  if (attempt.config != nullptr) {
    g_signal_handlers_disconnect_by_func(attempt.config, (gpointer)&Session::OnConfigChanged, this);
    g_clear_object(&attempt.config);
  }
  // The address goes to publish_ before the connected report reaches the status callback.
  publish_(Ip4Address(attempt.active));
  Report(attempt.request.status, 0, kConnected);
}

void Session::Progress(const char* message) {
  Attempt& attempt = *current_;
  // Messages are compared by pointer, so a state that repeats reports once in a row; nothing is
  // reported after Up.
  if (attempt.phase == Phase::Up || attempt.lastProgress == message) return;
  attempt.lastProgress = message;
  Report(attempt.request.status, 1, message);
}

void Session::Fail(const char* message) {
  // The callback is copied out before Abandon takes the attempt, which is freed on its return.
  StatusCallback status = current_->request.status;
  Abandon(std::move(current_));
  Report(status, 4, message);
}

void Session::End(guint reason) {
  // A link that was up is reported dropped with code 2 and its address withdrawn; an attempt not
  // yet up is reported as failed with code 4 and text derived from the reason.
  bool wasUp = current_->phase == Phase::Up;
  StatusCallback status = current_->request.status;
  Abandon(std::move(current_));
  if (wasUp) {
    publish_("");
    Report(status, 2, kDropped);
  } else {
    Report(status, 4, AttemptFailureText(reason));
  }
}

void Session::Abandon(std::unique_ptr<Attempt> attempt) {
  // The attempt is freed when this returns; only its profile is deleted, and no deactivation is
  // requested here.
  Unwatch(*attempt);
  if (!attempt->profileUuid.empty()) DeleteProfiles({attempt->profileUuid}, nullptr);
}

void Session::Unwatch(Attempt& attempt) {
  // Destroying the timer cancels a pending address deadline.
  attempt.addressDeadline.reset();
  if (attempt.config != nullptr) {
    g_signal_handlers_disconnect_by_func(attempt.config, (gpointer)&Session::OnConfigChanged, this);
    g_clear_object(&attempt.config);
  }
  if (attempt.active != nullptr) {
    g_signal_handlers_disconnect_by_func(attempt.active, (gpointer)&Session::OnVpnState, this);
    g_signal_handlers_disconnect_by_func(attempt.active, (gpointer)&Session::OnConfigChanged, this);
    g_clear_object(&attempt.active);
  }
}

// ---------------------------------------------------------------------------
// Profiles

void Session::DeleteProfiles(std::vector<std::string> uuids, std::function<void()> done) {
  // Counts the deletions actually started; done runs once, when the last of them answers.
  auto remaining = std::make_shared<size_t>(0);
  for (const std::string& uuid : uuids) {
    NMRemoteConnection* profile =
        client_ != nullptr ? nm_client_get_connection_by_uuid(client_, uuid.c_str()) : nullptr;
    // Not in view: gone, or NetworkManager is away and brings it back, when
    // OnProfileAppeared deletes it. Known until our own deletion succeeds.
    if (profile == nullptr) continue;
    ++*remaining;
    ++deletesInFlight_;
    nm_remote_connection_delete_async(
        profile, nullptr, &Session::Finish,
        Call([this, uuid, remaining, done](GObject* source, GAsyncResult* result) {
          // Only a successful deletion forgets the UUID, so a failed one is tried again later.
          if (nm_remote_connection_delete_finish(NM_REMOTE_CONNECTION(source), result, nullptr))
            ForgetProfile(uuid);
          --deletesInFlight_;
          if (--*remaining == 0 && done) done();
          CheckHangUp();
          CheckShutdown();
        }));
  }
  // Nothing was started: done runs now. Example: {A, B} with A not in view starts one deletion,
  // and done runs when B's answers.
  if (*remaining == 0 && done) done();
}

void Session::ForgetProfile(const std::string& uuid) { ownProfiles_.erase(uuid); }

// ---------------------------------------------------------------------------
// Hang-up and shut-down

void Session::HangUp(std::function<void()> done) {
  // Without an attempt the last dial's callback is used, null after Shutdown.
  StatusCallback status = current_ ? current_->request.status : lastStatus_;
  Report(status, 5, kHangingUp);
  publish_("");
  // Repeated hang-ups share one wait and one deadline; each call adds its own waiter.
  if (!hangUp_) {
    hangUp_ = std::make_unique<HangUpWait>();
    hangUp_->deadline = After(kHangUpDeadline, [this] { FinishHangUp(); });
  }
  hangUp_->waiters.emplace_back(status, std::move(done));
  if (current_) {
    // An extra reference is taken because Abandon releases the attempt's own.
    NMActiveConnection* active = current_->active != nullptr
                                     ? NM_ACTIVE_CONNECTION(g_object_ref(current_->active))
                                     : nullptr;
    Abandon(std::move(current_));
    // A deactivation is asked only for a live connection while a client exists; the first such
    // connection becomes the one the wait watches.
    if (active != nullptr && !Ended(active) && client_ != nullptr) {
      if (hangUp_->active == nullptr) WatchHangUp(active);
      nm_client_deactivate_connection_async(client_, active, nullptr, &Session::Finish,
                                            Call([this](GObject* source, GAsyncResult* result) {
                                              nm_client_deactivate_connection_finish(
                                                  NM_CLIENT(source), result, nullptr);
                                              CheckHangUp();
                                            }));
    }
    if (active != nullptr) g_object_unref(active);
  }
  // With nothing in flight and nothing to watch, this finishes the hang-up at once.
  CheckHangUp();
}

void Session::WatchHangUp(NMActiveConnection* active) {
  // One reference is held until FinishHangUp or OnActiveRemoved releases it.
  hangUp_->active = NM_ACTIVE_CONNECTION(g_object_ref(active));
  g_signal_connect(active, "vpn-state-changed", G_CALLBACK(&Session::OnHangUpState), this);
}

void Session::OnHangUpState(NMVpnConnection*, guint, guint, gpointer self) {
  Safely([self] { static_cast<Session*>(self)->CheckHangUp(); });
}

bool Session::Settled() const {
  // Only called with hangUp_ present; settled means no add, delete or activation is still waiting
  // for an answer and the watched connection is gone or ended.
  if (addsInFlight_ > 0 || deletesInFlight_ > 0 || activationsInFlight_ > 0) return false;
  return hangUp_->active == nullptr || Ended(hangUp_->active);
}

void Session::CheckHangUp() {
  if (hangUp_ && Settled()) FinishHangUp();
}

void Session::FinishHangUp() {
  // The wait is moved out first, so a waiter's completion may start a new hang-up and CheckHangUp
  // sees none pending.
  std::unique_ptr<HangUpWait> wait = std::move(hangUp_);
  if (wait->active != nullptr) {
    g_signal_handlers_disconnect_by_func(wait->active, (gpointer)&Session::OnHangUpState, this);
    g_clear_object(&wait->active);
  }
  for (auto& [status, done] : wait->waiters) {
    // During shutdown the completions still run, but no status is reported.
    if (!shuttingDown_) Report(status, 3, kHungUp);
    done();
  }
}

void Session::Shutdown(std::function<void()> done) {
  // Set first so Dial drops new requests and FinishHangUp below stays silent.
  shuttingDown_ = true;
  shutdownDone_ = std::move(done);
  // A HangUp after this finds no callback and reports nothing.
  lastStatus_ = nullptr;
  if (hangUp_) FinishHangUp();
  if (current_) Abandon(std::move(current_));
  // Every profile still known as ours is deleted, not only the current one.
  DeleteProfiles(std::vector<std::string>(ownProfiles_.begin(), ownProfiles_.end()), nullptr);
  // If deletions are still pending after 2 s, done runs anyway and CheckShutdown finds nothing
  // left to run.
  shutdownDeadline_ = After(kShutdownDeadline, [this] {
    std::function<void()> finished = std::move(shutdownDone_);
    shutdownDone_ = nullptr;
    finished();
  });
  CheckShutdown();
}

void Session::CheckShutdown() {
  // Waits only on adds and deletes; activations are not counted here, and nothing runs while the
  // destructor is under way.
  if (!shutdownDone_ || closing_ || addsInFlight_ > 0 || deletesInFlight_ > 0) return;
  // done is moved out and cleared so it runs once, and the deadline is cancelled so it cannot also
  // run it.
  std::function<void()> finished = std::move(shutdownDone_);
  shutdownDone_ = nullptr;
  shutdownDeadline_.reset();
  finished();
}

void Session::Report(StatusCallback status, int code, const char* message) {
  // A null callback or a running destructor silences every report.
  if (status != nullptr && !closing_) status(message, code);
}

std::unique_ptr<Timer> Session::After(std::chrono::milliseconds delay, std::function<void()> fire) {
  // Each timer runs on the session's own context, the one libnm answers on.
  return std::make_unique<Timer>(context_, delay, std::move(fire));
}

}  // namespace dudivizo::vpnnm
