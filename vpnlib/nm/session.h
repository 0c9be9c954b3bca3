#pragma once
// The library's conversation with NetworkManager. Everything here runs on
// the library's own thread, whose GMainContext is the thread-default one
// while a Session exists: libnm delivers every answer and signal there.

#include "libnm.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "profile.h"

namespace dudivizo::vpnnm {

class Timer;

class Session {
 public:
  // `publish` receives the tunnel address whenever it changes ("" while no
  // link is up); the owner keeps it for readers on other threads.
  Session(GMainContext* context, std::function<void(const std::string&)> publish);
  // Lets go of libnm and waits (briefly) until libnm has let go of the
  // context. Reports nothing.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts a dial; the outcome goes to the request's callback. Replaces an
  // attempt or link under way without reporting on the one replaced.
  void Dial(DialRequest request);

  // Reports 5, ends any attempt or link, and once it is down (or after 5 s)
  // reports 3 and runs `done`.
  void HangUp(std::function<void()> done);

  // Deletes the profiles this session created (best effort, at most about
  // 2 s), reporting nothing, then runs `done`.
  void Shutdown(std::function<void()> done);

 private:
  enum class Phase { Checking, Adding, Activating, Up };
  struct Attempt;
  struct HangUpWait;
  struct AsyncCall;
  using ClientReady = std::function<void(const char* failure)>;

  // Asynchronous libnm calls: `done` runs once with the call's result.
  static void Finish(GObject* source, GAsyncResult* result, gpointer data);
  gpointer Call(std::function<void(GObject*, GAsyncResult*)> done);

  // The NetworkManager client over a private bus connection of our own, so
  // that a bus going away cannot end the process (as the shared one would).
  void EnsureClient(ClientReady ready);
  void OnBusReady(unsigned generation, GAsyncResult* result);
  void OnClientReady(unsigned generation, GObject* source, GAsyncResult* result);
  void ClientFinished(const char* failure);
  void DropClient();
  static void OnBusClosed(GDBusConnection* bus, gboolean remote, GError* error, gpointer self);
  static void OnNmRunning(GObject* client, GParamSpec* property, gpointer self);
  static void OnActiveRemoved(NMClient* client, NMActiveConnection* active, gpointer self);
  static void OnProfileAppeared(NMClient* client, NMRemoteConnection* profile, gpointer self);
  void NetworkManagerGone();

  // The steps of one attempt.
  bool Current(unsigned id) const;
  void Check(unsigned id);
  void RemoveNamesake(unsigned id);
  void AddProfile(unsigned id);
  void OnProfileAdded(unsigned id, GObject* source, GAsyncResult* result);
  void Activate(unsigned id, NMRemoteConnection* profile);
  void OnActivated(unsigned id, GObject* source, GAsyncResult* result);
  void Watch(NMActiveConnection* active);
  static void OnVpnState(NMVpnConnection* active, guint state, guint reason, gpointer self);
  void Apply(guint state, guint reason);
  static void OnConfigChanged(GObject* object, GParamSpec* property, gpointer self);
  void AwaitAddress();
  void AnnounceUp();
  void Progress(const char* message);
  void Fail(const char* message);
  void End(guint reason);
  void Abandon(std::unique_ptr<Attempt> attempt);
  void Unwatch(Attempt& attempt);

  // Profiles.
  void DeleteProfiles(std::vector<std::string> uuids, std::function<void()> done);
  void ForgetProfile(const std::string& uuid);

  // Hang-up and shut-down waits.
  void WatchHangUp(NMActiveConnection* active);
  static void OnHangUpState(NMVpnConnection* active, guint state, guint reason, gpointer self);
  void CheckHangUp();
  void FinishHangUp();
  bool Settled() const;
  void CheckShutdown();

  void Report(StatusCallback status, int code, const char* message);
  std::unique_ptr<Timer> After(std::chrono::milliseconds delay, std::function<void()> fire);

  GMainContext* const context_;
  const std::function<void(const std::string&)> publish_;

  GDBusConnection* bus_ = nullptr;
  NMClient* client_ = nullptr;
  GCancellable* clientCancel_ = nullptr;
  std::unique_ptr<Timer> clientDeadline_;
  std::vector<ClientReady> clientWaiters_;
  unsigned clientGeneration_ = 0;  // answers of an abandoned start are dropped
  std::shared_ptr<int> busy_;      // libnm clients let go of but still using the context

  unsigned nextId_ = 0;
  std::unique_ptr<Attempt> current_;
  StatusCallback lastStatus_ = nullptr;
  std::unique_ptr<HangUpWait> hangUp_;
  bool shuttingDown_ = false;
  std::function<void()> shutdownDone_;
  std::unique_ptr<Timer> shutdownDeadline_;
  bool closing_ = false;  // the destructor runs: answers arriving now change nothing

  std::set<std::string> ownProfiles_;  // UUIDs of profiles we added and have not deleted yet
  int addsInFlight_ = 0;
  int deletesInFlight_ = 0;
  int activationsInFlight_ = 0;
  int callsInFlight_ = 0;
};

}  // namespace dudivizo::vpnnm
