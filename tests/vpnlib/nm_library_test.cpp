// The NetworkManager dialing library as the program meets it: a copy of
// vpn.so loaded with dlopen and driven through its three exports only,
// dialing through a private NetworkManager (the test VPN plugin standing in
// for PPTP, or the installed plugins). Each copy is a separate file, so each
// load is a fresh instance that reads DBUS_SYSTEM_BUS_ADDRESS anew.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/nm_fixture.h"
#include "support/process.h"
#include "support/status_recorder.h"
#include "support/temp_dir.h"
#include "vpnlib/nm/failure_text.h"
#include "vpnlib/nm/libnm.h"
#include "vpnlib/nm/messages.h"
#include "vpnlib/nm/profile.h"

namespace dudivizo::vpnnm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using dudivizo::testing::Eventually;
using dudivizo::testing::PrivateNetworkManager;
using dudivizo::testing::TempDir;

using DialFunction = int (*)(const char*, const char*, const char*, const char*, const char*,
                             const char*, int, int, int, int, const char*, const char*,
                             int (*)(const char*, int));
using HangUpFunction = int (*)();
using AddressFunction = const char* (*)();

// Protocol numbers as the dial export takes them; FindProtocol knows only 1, 3 and 5 and refuses
// the others (see OnlyThreeProtocols).
constexpr int kPptp = 1;
constexpr int kL2tp = 3;
constexpr int kSstp = 5;
// The entry name passed first to the dial export; it becomes the NetworkManager profile's id,
// which Named searches for.
constexpr const char* kEntry = "VPN";
constexpr const char* kTunnelAddress = "10.9.0.2";  // what the test plugin hands out
// Default wait for a status report or a dialer line, and also the recorder's limit.
constexpr auto kDeadline = 30s;

// Whole milliseconds, for the "figures" lines that timing tests print.
long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

using Report = testing::StatusRecorder::Report;

// One recorder shared by all tests, because the library's status callback is a plain C function
// without a context argument. A Library clears it when created and when unloaded, so report
// indexes count from that copy's first report.
testing::StatusRecorder g_recorder(kDeadline);

// The default status callback handed to the dial export: each report's message and code are
// recorded.
int OnStatus(const char* message, int code) {
  g_recorder.Add(message, code);
  return 0;
}

// One "code message" line per report, for failure output.
std::string Describe(const std::vector<Report>& reports) {
  std::string text;
  for (const Report& r : reports) text += std::to_string(r.code) + " " + r.message + "\n";
  return text;
}

// Counts the entries of a /proc folder; an error stops the count at what was read so far.
size_t Entries(const char* folder) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++count;
  return count;
}

// One /proc/self/task entry per thread; used to see the library's own thread come and go.
size_t Threads() { return Entries("/proc/self/task"); }
// The count includes the descriptor the directory iterator itself holds, the same in every call,
// so comparisons between calls still hold.
size_t Descriptors() { return Entries("/proc/self/fd"); }

// One loaded copy of vpn.so, from a file of its own.
class Library {
 public:
  // Copies vpn.so to a new name (vpn1.so, vpn2.so, ...) for each instance, so dlopen maps a fresh
  // copy with fresh static state instead of returning one already loaded.
  explicit Library(const TempDir& dir) {
    // A counter shared by all instances in the process, so no two copies get the same file name
    // during a run.
    static int copies = 0;
    path_ = dir.File("vpn" + std::to_string(++copies) + ".so");
    fs::copy_file(DUDIVIZO_VPN_NM, path_, fs::copy_options::overwrite_existing);
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency shows up here as a
    // null handle; RTLD_LOCAL keeps this copy's symbols from serving later copies.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // On failure all three function pointers stay null and ready() is false; tests then print
    // dlerror().
    if (handle_ == nullptr) return;
    // Each export is looked up by its exported name; any one that is missing leaves ready() false.
    dial_ = reinterpret_cast<DialFunction>(::dlsym(handle_, "VPN_连接"));
    hangUp_ = reinterpret_cast<HangUpFunction>(::dlsym(handle_, "VPN_断开"));
    address_ = reinterpret_cast<AddressFunction>(::dlsym(handle_, "VPN_IP"));
    // Clears the reports of any earlier copy and gives the recorder this copy's address export;
    // Unload gives it null again.
    g_recorder.Reset(address_);
  }
  ~Library() { Unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Tests assert this before calling, since every call goes through these raw pointers.
  bool ready() const { return dial_ != nullptr && hangUp_ != nullptr && address_ != nullptr; }

  // Dials with the fixed entry name and defaults for the user, password and callback; the
  // remaining arguments are the same in every test.
  int Dial(const std::string& server, int protocol, const std::string& user = "tester",
           const std::string& password = "secret", int (*status)(const char*, int) = &OnStatus) {
    return dial_(kEntry, server.c_str(), user.c_str(), password.c_str(), "", "", 1, protocol, 1, 0,
                 "/tmp/ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG", nullptr, status);
  }
  int HangUp() { return hangUp_(); }
  DialFunction dial() const { return dial_; }
  HangUpFunction hangUp() const { return hangUp_; }
  // A null answer becomes "(null)", so it can never equal the empty string the library returns
  // when there is no address.
  std::string Ip() {
    const char* text = address_();
    return text != nullptr ? text : "(null)";
  }
  // Unloads the copy; its thread must be gone afterwards.
  void Unload() {
    // dlclose of the only handle to this copy unmaps it, which Mapped then checks.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
    // The recorder must not keep a pointer into code that has just been unmapped.
    g_recorder.Reset(nullptr);
  }
  // Searches /proc/self/maps for this copy's file path; the unique file name keeps other loaded
  // copies from matching.
  bool Mapped() const {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    bool found = false;
    char line[4096];
    while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
      if (std::string(line).find(path_) != std::string::npos) found = true;
    }
    if (maps != nullptr) std::fclose(maps);
    return found;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  DialFunction dial_ = nullptr;
  HangUpFunction hangUp_ = nullptr;
  AddressFunction address_ = nullptr;
};

// An environment variable set for one test and put back afterwards.
class ScopedVariable {
 public:
  // Remembers the current value, or that the variable was unset, so that the destructor restores
  // exactly that state.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // nullopt unsets the variable; setenv's last argument 1 overwrites an existing value.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Points at the caller's string, which must outlive this object; every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A profile as another client of NetworkManager reads it.
struct Profile {
  std::string id;
  std::string path;
  // vpn.data items such as gateway and user.
  std::map<std::string, std::string> data;
  // vpn.secrets, read separately with GetSecrets, because connections read through libnm's client
  // come without secrets.
  std::map<std::string, std::string> secrets;
};

// Has the callback signature that nm_setting_vpn_foreach_data_item expects; `into` is the map to
// fill, and a repeated key keeps the last value.
void CollectItem(const char* key, const char* value, gpointer into) {
  (*static_cast<std::map<std::string, std::string>*>(into))[key] = value;
}

// Asks NetworkManager's settings object for the vpn setting's secrets with a 5 s timeout; any
// failure gives an empty map.
std::map<std::string, std::string> VpnSecrets(GDBusConnection* bus, const std::string& path) {
  std::map<std::string, std::string> secrets;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, NM_DBUS_SERVICE, path.c_str(), NM_DBUS_INTERFACE_SETTINGS_CONNECTION, "GetSecrets",
      g_variant_new("(s)", NM_SETTING_VPN_SETTING_NAME), G_VARIANT_TYPE("(a{sa{sv}})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (answer == nullptr) return secrets;
  // The reply is a tuple holding one a{sa{sv}}, mapping setting names to their properties.
  GVariant* settings = g_variant_get_child_value(answer, 0);
  GVariant* vpn = g_variant_lookup_value(settings, NM_SETTING_VPN_SETTING_NAME, nullptr);
  // The secrets are a string-to-string dictionary inside the vpn setting, hence the {&s&s}
  // iteration. The &s strings are borrowed from `items` and are copied into the map before it is
  // released.
  GVariant* items = vpn ? g_variant_lookup_value(vpn, NM_SETTING_VPN_SECRETS, nullptr) : nullptr;
  if (items != nullptr) {
    GVariantIter iter;
    const char* key;
    const char* value;
    g_variant_iter_init(&iter, items);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) secrets[key] = value;
    g_variant_unref(items);
  }
  // lookup_value and get_child_value each return a new reference, so each variant obtained above
  // is released once.
  if (vpn != nullptr) g_variant_unref(vpn);
  g_variant_unref(settings);
  g_variant_unref(answer);
  return secrets;
}

// NetworkManager's profiles, read through libnm over a bus connection of
// the test's own (the shared one would end the process when the private
// bus goes away).
std::vector<Profile> Profiles(const std::string& busAddress) {
  std::vector<Profile> profiles;
  // With these flags, the new connection does its own authentication and Hello, like a shared bus
  // connection but owned and closed here.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(busAddress.c_str(), flags, nullptr, nullptr, nullptr);
  if (bus == nullptr) return profiles;
  // A fresh main context pushed as the thread default: NMClient binds to it, so the client's
  // callbacks and its final cleanup run only when this function iterates it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // g_initable_new builds and initializes the client synchronously over the given bus and returns
  // null if that fails, for example when NetworkManager does not answer.
  auto* client = static_cast<NMClient*>(
      g_initable_new(NM_TYPE_CLIENT, nullptr, nullptr, NM_CLIENT_DBUS_CONNECTION, bus, nullptr));
  if (client != nullptr) {
    // The profiles the client loaded during initialization; the array belongs to the client and is
    // only read here.
    const GPtrArray* all = nm_client_get_connections(client);
    for (guint i = 0; i < all->len; ++i) {
      auto* connection = static_cast<NMConnection*>(all->pdata[i]);
      Profile profile;
      profile.id = nm_connection_get_id(connection);
      // The D-Bus object path, which GetSecrets below needs.
      profile.path = nm_connection_get_path(connection);
      // Only VPN profiles get data and secrets; other profiles are still listed, with empty maps.
      if (NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection)) {
        nm_setting_vpn_foreach_data_item(vpn, &CollectItem, &profile.data);
        profile.secrets = VpnSecrets(bus, profile.path);
      }
      profiles.push_back(std::move(profile));
    }
    // The busy watcher lives until the client has finished its pending work on the context; the
    // weak pointer sets `watcher` to null when it goes.
    GObject* watcher = nm_client_get_context_busy_watcher(client);
    g_object_add_weak_pointer(watcher, reinterpret_cast<gpointer*>(&watcher));
    // Releasing the client starts that wind-down. The context is then iterated for up to 5 s until
    // the watcher is gone, so nothing of the client is still attached when the context and bus are
    // freed.
    g_object_unref(client);
    const auto end = Clock::now() + 5s;
    while (watcher != nullptr && Clock::now() < end) g_main_context_iteration(context, FALSE);
    // If the watcher outlived the wait, the weak pointer is removed so that it cannot later write
    // to this function's stack variable.
    if (watcher != nullptr)
      g_object_remove_weak_pointer(watcher, reinterpret_cast<gpointer*>(&watcher));
  }
  // Teardown reverses setup: the context is popped before it is released, and the private bus is
  // closed before its last reference goes.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return profiles;
}

// The profiles whose id equals `id`; ProfileGone polls until this comes back empty.
std::vector<Profile> Named(const std::string& busAddress, const std::string& id) {
  std::vector<Profile> found;
  for (Profile& p : Profiles(busAddress)) {
    if (p.id == id) found.push_back(std::move(p));
  }
  return found;
}

// vpn.so in a process of the fixture's ordinary user (nm-user-dialer),
// driven over its standard input and output.
class UserDialer {
 public:
  // Starts nm-user-dialer under the fixture's ordinary user's ids, with one pipe for its input,
  // one for its output, and a thread that collects its output lines.
  explicit UserDialer(const PrivateNetworkManager& nm) {
    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of other children; dup2 below makes copies without that
    // flag for the child's 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {DUDIVIZO_NM_USER_DIALER, DUDIVIZO_VPN_NM};
    // A minimal environment: the private bus, the PPP device check pointed at /dev/null so that
    // the dial goes on to NetworkManager, and a HOME that does not exist.
    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + nm.BusAddress(),
                                    "DUDIVIZO_NM_PPP_DEVICE=/dev/null", "HOME=/nonexistent",
                                    "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    // execve needs null-terminated char* arrays; these point into args and env, which live until
    // after the fork.
    std::vector<char*> argp, envp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Supplementary groups and the group are dropped before the user id, because setgid needs
      // the privilege that setuid gives up. If any step or execve fails, the child exits with 127.
      if (::setgroups(0, nullptr) == 0 && ::setgid(PrivateNetworkManager::kUserGroup) == 0 &&
          ::setuid(PrivateNetworkManager::kUserId) == 0)
        ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output, and has
    // closed the other ends, so end of file arrives when the child exits.
    to_ = in[1];
    from_ = out[0];
    // Started only after from_ is set, since Read uses it.
    reader_ = std::thread([this] { Read(); });
  }
  ~UserDialer() {
    // Closing the dialer's input is its signal to leave. It gets 20 s to exit before SIGKILL, and
    // is reaped either way.
    if (to_ >= 0) ::close(to_);  // its end of input: it leaves
    if (pid_ > 0 && testing::WaitForExit(pid_, 20s) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Joined only after the child is gone, because read returns 0 only once every write end of
    // that pipe is closed.
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }
  UserDialer(const UserDialer&) = delete;
  UserDialer& operator=(const UserDialer&) = delete;

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    // A short or failed write fails the current test and returns from Send.
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The index of the first line from `from` on that starts with `prefix`,
  // waiting up to `within` for it.
  std::optional<size_t> WaitFor(const std::string& prefix, size_t from = 0,
                                Clock::duration within = kDeadline) {
    // Rescans from `from` on every wake-up and also stops once the reader has seen end of file, so
    // a dialer that has exited does not cost the full wait; returns nullopt when no line matched.
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, within, [&] {
      for (size_t i = from; i < lines_.size() && !found; ++i)
        if (lines_[i].text.rfind(prefix, 0) == 0) found = i;
      return found.has_value() || ended_;
    });
    return found;
  }
  Clock::time_point At(size_t line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time at which the reader received that line; at() throws for an index that was never
    // read.
    return lines_.at(line).at;
  }
  std::string Transcript() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const Line& l : lines_) text += l.text + "\n";
    return text;
  }

 private:
  struct Line {
    std::string text;
    Clock::time_point at;
  };
  // Splits the byte stream into lines as it arrives and stamps each line with its arrival time;
  // text after the last newline is not kept at end of file.
  void Read() {
    std::string pending;
    char chunk[1024];
    for (ssize_t n; (n = ::read(from_, chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<size_t>(n));
      // One chunk may hold several lines or only part of one; each complete line is moved out
      // under the lock, and waiters are woken for each line.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({pending.substr(0, end), Clock::now()});
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    // read returned 0 or an error, so the output has ended; WaitFor stops waiting for more lines.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Stays 0 unless fork succeeds, so the destructor waits only for a started child; -1 from a
  // failed fork is not above 0 either.
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool ended_ = false;
};

class NmLibraryTest : public ::testing::Test {
 protected:
  // A PPP device that exists, so the attempt goes on to NetworkManager.
  NmLibraryTest()
      : ppp_("DUDIVIZO_NM_PPP_DEVICE", "/dev/null"),
        plugins_("DUDIVIZO_NM_VPN_PLUGIN_DIR", std::nullopt) {}

  // Starts the private NetworkManager, with the test plugin taking the place of PPTP when asked,
  // and only after that points DBUS_SYSTEM_BUS_ADDRESS at its bus for libraries loaded later.
  bool StartNetworkManager(bool testPlugin) {
    PrivateNetworkManager::Options options;
    if (testPlugin) options.test_plugin = DUDIVIZO_NM_TEST_PLUGIN;
    if (!nm_.Start(options)) return false;
    // Emplaced into an optional so that the variable is set only after a successful start; as the
    // last member, it is restored first when the fixture ends.
    bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", nm_.BusAddress());
    return true;
  }

  // Waits for a report of `code` from `from` on; fails the test when none comes.
  size_t Expect(int code, size_t from = 0, Clock::duration within = kDeadline) {
    std::optional<size_t> at = g_recorder.WaitForCode(code, from, within);
    EXPECT_TRUE(at.has_value()) << "no code " << code << " after report " << from << ":\n"
                                << Describe(g_recorder.Reports()) << nm_.Log();
    // When the code does not arrive, returns Count(), one past the last report, so the callers'
    // ASSERT_LT(index, size) checks fail instead of reading past the end.
    return at.value_or(g_recorder.Count());
  }

  bool ProfileGone() {
    // Polled for up to 10 s, reading the profiles afresh over a new bus connection each time.
    return Eventually([&] { return Named(nm_.BusAddress(), kEntry).empty(); }, 10s);
  }

  TempDir dir_;
  PrivateNetworkManager nm_;
  // Each test starts with the PPP check pointed at a device that exists and the plugin folder
  // override unset; tests that need something else shadow these with their own ScopedVariable,
  // which is restored first.
  ScopedVariable ppp_;
  ScopedVariable plugins_;
  std::optional<ScopedVariable> bus_;
};

// ---------------------------------------------------------------------------
// The profile and the failure texts, read without NetworkManager

std::map<std::string, std::string> DataItems(NMConnection* profile) {
  std::map<std::string, std::string> data;
  // Calls CollectItem once per data item; secrets are not data items and stay out of the map.
  nm_setting_vpn_foreach_data_item(nm_connection_get_setting_vpn(profile), &CollectItem, &data);
  return data;
}

TEST(NmProfileTest, CarriesEachPluginsKeys) {
  // Keys every profile gets, whatever the protocol: the user, the PPP echo keep-alive settings,
  // and password-flags 0, so that the password is stored in the profile.
  const std::map<std::string, std::string> common = {{"user", "tester"},
                                                     {"lcp-echo-interval", "5"},
                                                     {"lcp-echo-failure", "3"},
                                                     {"password-flags", "0"}};
  struct Case {
    int protocol;
    const char* service;
    std::string server;
    std::map<std::string, std::string> extra;
  };
  // SSTP also needs connection-type password, and its gateway keeps the ":port" as given.
  const std::vector<Case> cases = {
      {kPptp, "org.freedesktop.NetworkManager.pptp", "vpn.example.net", {}},
      {kL2tp, "org.freedesktop.NetworkManager.l2tp", "vpn.example.net", {}},
      {kSstp,
       "org.freedesktop.NetworkManager.sstp",
       "vpn.example.net:4433",
       {{"connection-type", "password"}}},
  };
  for (const Case& c : cases) {
    const Protocol* protocol = FindProtocol(c.protocol);
    ASSERT_NE(nullptr, protocol);
    NMConnection* profile =
        BuildProfile({kEntry, c.server, "tester", "secret", c.protocol, &OnStatus}, *protocol, "");
    GError* error = nullptr;
    // normalize rejects a profile that NetworkManager would refuse, so a missing required key
    // fails here.
    EXPECT_TRUE(nm_connection_normalize(profile, nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    EXPECT_STREQ(kEntry, nm_connection_get_id(profile));
    EXPECT_TRUE(nm_connection_is_type(profile, NM_SETTING_VPN_SETTING_NAME));
    EXPECT_FALSE(
        nm_setting_connection_get_autoconnect(nm_connection_get_setting_connection(profile)));
    NMSettingVpn* vpn = nm_connection_get_setting_vpn(profile);
    EXPECT_STREQ(c.service, nm_setting_vpn_get_service_type(vpn));
    // The expected items are the common keys plus the gateway and the protocol's extras; insert
    // does not overwrite, so the extras can only add keys.
    std::map<std::string, std::string> expected = common;
    expected["gateway"] = c.server;
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(expected, DataItems(profile)) << c.service;
    // The password is a secret of the vpn setting, not a data item.
    EXPECT_STREQ("secret", nm_setting_vpn_get_secret(vpn, "password"));
    g_object_unref(profile);
  }
}

TEST(NmProfileTest, EmptyUserAndPasswordStayOutOfTheAgentsWay) {
  NMConnection* profile =
      BuildProfile({kEntry, "10.8.0.1", "", "", kPptp, &OnStatus}, *FindProtocol(kPptp), "");
  // An empty user leaves the user key out instead of storing an empty value.
  EXPECT_EQ(0u, DataItems(profile).count("user"));
  // A password given, though empty: NetworkManager asks no secret agent.
  EXPECT_STREQ("", nm_setting_vpn_get_secret(nm_connection_get_setting_vpn(profile), "password"));
  g_object_unref(profile);
}

TEST(NmProfileTest, OnlyThreeProtocols) {
  // Codes between and around 1, 3 and 5, plus a negative one, must all find no protocol.
  for (int code : {0, 2, 4, 6, -1}) EXPECT_EQ(nullptr, FindProtocol(code)) << code;
}

TEST(NmFailureTextTest, ReasonsNameTheirCause) {
  // Each NetworkManager activation failure reason mapped to the text shown. Several reasons share
  // a text: both timeouts give kTimedOut, and NONE falls back to kFailed.
  const std::map<guint, const char*> expected = {
      {NM_ACTIVE_CONNECTION_STATE_REASON_LOGIN_FAILED, kLoginFailed},
      {NM_ACTIVE_CONNECTION_STATE_REASON_CONNECT_TIMEOUT, kTimedOut},
      {NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_START_TIMEOUT, kTimedOut},
      {NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_START_FAILED, kServerNotFound},
      {NM_ACTIVE_CONNECTION_STATE_REASON_SERVICE_STOPPED, kServerUnreachable},
      {NM_ACTIVE_CONNECTION_STATE_REASON_UNKNOWN, kServerUnreachable},
      {NM_ACTIVE_CONNECTION_STATE_REASON_NO_SECRETS, kNoSecrets},
      {NM_ACTIVE_CONNECTION_STATE_REASON_IP_CONFIG_INVALID, kBadAddress},
      {NM_ACTIVE_CONNECTION_STATE_REASON_DEVICE_DISCONNECTED, kNetworkDown},
      {NM_ACTIVE_CONNECTION_STATE_REASON_USER_DISCONNECTED, kCancelled},
      {NM_ACTIVE_CONNECTION_STATE_REASON_CONNECTION_REMOVED, kCancelled},
      {NM_ACTIVE_CONNECTION_STATE_REASON_NONE, kFailed},
  };
  for (const auto& [reason, text] : expected)
    EXPECT_STREQ(text, AttemptFailureText(reason)) << reason;
}

TEST(NmFailureTextTest, RequestErrorsNameTheirCause) {
  // The protocol entry lets RequestFailureText recognize a missing L2TP service in the error
  // message; any other message for the same code falls back to the default passed last.
  const Protocol& l2tp = *FindProtocol(kL2tp);
  struct Case {
    GQuark domain;
    int code;
    const char* message;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {NM_MANAGER_ERROR, NM_MANAGER_ERROR_CONNECTION_NOT_AVAILABLE,
       "The VPN service 'org.freedesktop.NetworkManager.l2tp' was not installed.", kL2tpMissing},
      {NM_MANAGER_ERROR, NM_MANAGER_ERROR_CONNECTION_NOT_AVAILABLE, "something else", kFailed},
      {NM_MANAGER_ERROR, NM_MANAGER_ERROR_UNKNOWN_CONNECTION, "Could not find source connection.",
       kNoNetwork},
      {NM_MANAGER_ERROR, NM_MANAGER_ERROR_PERMISSION_DENIED, "", kPermissionDenied},
      {NM_SETTINGS_ERROR, NM_SETTINGS_ERROR_PERMISSION_DENIED, "", kPermissionDenied},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "", kNmNotRunning},
      {G_IO_ERROR, G_IO_ERROR_CLOSED, "", kNmNotRunning},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.message);
    EXPECT_STREQ(c.expected, RequestFailureText(error, l2tp, kFailed)) << c.message;
    g_error_free(error);
  }
  // A null error gives the default.
  EXPECT_STREQ(kFailed, RequestFailureText(nullptr, l2tp, kFailed));
}

// ---------------------------------------------------------------------------
// Without NetworkManager

TEST_F(NmLibraryTest, RefusesWhatItCannotDialAtOnce) {
  Library library(dir_);
  ASSERT_TRUE(library.ready()) << ::dlerror();
  // An empty server, a null server or a null status callback makes the dial return 0 at once, with
  // no report and no address.
  EXPECT_EQ(0, library.Dial("", kPptp));
  // Called directly, because Dial cannot pass a null server.
  EXPECT_EQ(0, library.dial()(kEntry, nullptr, "tester", "secret", "", "", 1, kPptp, 1, 0, "",
                              nullptr, &OnStatus));
  EXPECT_EQ(0, library.Dial("10.8.0.1", kPptp, "tester", "secret", nullptr));
  EXPECT_EQ("", library.Ip());
  EXPECT_EQ(0u, g_recorder.Count());
}

TEST_F(NmLibraryTest, UnreachableBusFailsWithinTwoSeconds) {
  // A socket path in the empty temporary folder, where nothing listens.
  ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.File("no-bus"));
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  const auto start = Clock::now();
  // The dial returns nonzero within 100 ms, before the outcome is known; the failure arrives later
  // as report code 4.
  EXPECT_NE(0, library.Dial("10.8.0.1", kPptp));
  const auto returned = Clock::now();
  EXPECT_LT(returned - start, 100ms);
  size_t failed = Expect(4, 0, 2s);
  std::vector<Report> reports = g_recorder.Reports();
  ASSERT_LT(failed, reports.size());
  EXPECT_EQ(kBusUnreachable, reports[failed].message);
  EXPECT_LT(reports[failed].at - start, 2s);
  // The first report is progress (code 1), even though the bus cannot be reached.
  EXPECT_EQ(1, reports.front().code);
  std::printf("[ figures  ] failure reported %ld ms after the dial (unreachable bus)\n",
              Millis(reports[failed].at - start));
  EXPECT_EQ("", library.Ip());
}

TEST_F(NmLibraryTest, SilentBusFailsWithinTwoSeconds) {
  // A socket that takes connections and never says a word.
  const std::string path = dir_.File("silent-bus");
  // A listening socket that accepts connections but never answers, so the D-Bus handshake stalls
  // instead of failing at connect.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // Connections wait in the kernel's backlog of 8 and are never accepted, yet the client's connect
  // succeeds.
  ASSERT_EQ(0, ::listen(listener, 8));
  ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
  {
    Library library(dir_);
    ASSERT_TRUE(library.ready());
    const auto start = Clock::now();
    EXPECT_NE(0, library.Dial("10.8.0.1", kPptp));
    EXPECT_LT(Clock::now() - start, 100ms);
    // The library's own timeout must end the attempt within 2 s of the dial.
    const size_t failed = Expect(4, 0, 2s);
    const std::vector<Report> reports = g_recorder.Reports();
    ASSERT_LT(failed, reports.size());
    EXPECT_EQ(kBusUnreachable, reports[failed].message);
    EXPECT_LT(reports[failed].at - start, 2s);
    std::printf("[ figures  ] failure reported %ld ms after the dial (silent bus)\n",
                Millis(reports[failed].at - start));
  }
  ::close(listener);
}

TEST_F(NmLibraryTest, HangUpWithoutLinkReportsFiveThenThree) {
  ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.File("no-bus"));
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  ASSERT_NE(0, library.Dial("10.8.0.1", kPptp));
  size_t failed = Expect(4);
  const auto start = Clock::now();
  // After a failed dial, hang-up still returns 1 at once.
  EXPECT_EQ(1, library.HangUp());
  EXPECT_LT(Clock::now() - start, 1s);
  std::vector<Report> reports = g_recorder.Reports();
  // failed + 3 counts the failure report plus exactly two more: 5 with kHangingUp, then 3 with
  // kHungUp.
  ASSERT_EQ(failed + 3, reports.size()) << Describe(reports);
  EXPECT_EQ(5, reports[failed + 1].code);
  EXPECT_EQ(kHangingUp, reports[failed + 1].message);
  EXPECT_EQ(3, reports[failed + 2].code);
  EXPECT_EQ(kHungUp, reports[failed + 2].message);
  EXPECT_EQ("", library.Ip());
}

TEST_F(NmLibraryTest, NoPppNamesTheKernel) {
  // A PPP device path that does not exist. The check runs before NetworkManager is needed, so
  // every protocol fails with kNoPpp.
  ScopedVariable ppp("DUDIVIZO_NM_PPP_DEVICE", dir_.File("no-ppp"));
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  for (int protocol : {kPptp, kL2tp, kSstp}) {
    // Each round looks only at reports from its own dial onward.
    size_t from = g_recorder.Count();
    ASSERT_NE(0, library.Dial("10.8.0.1", protocol));
    size_t failed = Expect(4, from);
    EXPECT_EQ(kNoPpp, g_recorder.Reports()[failed].message) << "protocol " << protocol;
  }
}

TEST_F(NmLibraryTest, MissingPluginNamesThePackage) {
  // An empty plugin folder: no plugin is installed, so each known protocol names its package, and
  // protocol 2 is reported as unknown.
  ScopedVariable plugins("DUDIVIZO_NM_VPN_PLUGIN_DIR", dir_.path());
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  const std::map<int, std::string> expected = {
      {kPptp, kPptpMissing}, {kL2tp, kL2tpMissing}, {kSstp, kSstpMissing}, {2, kUnknownProtocol}};
  for (const auto& [protocol, text] : expected) {
    size_t from = g_recorder.Count();
    ASSERT_NE(0, library.Dial("10.8.0.1", protocol));
    size_t failed = Expect(4, from);
    EXPECT_EQ(text, g_recorder.Reports()[failed].message) << "protocol " << protocol;
  }
  // Each text must contain the name of the package to install.
  EXPECT_NE(std::string(kPptpMissing).find("network-manager-pptp"), std::string::npos);
  EXPECT_NE(std::string(kL2tpMissing).find("network-manager-l2tp"), std::string::npos);
  EXPECT_NE(std::string(kSstpMissing).find("network-manager-sstp"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Through the private NetworkManager with the installed plugins

TEST_F(NmLibraryTest, StoppedNetworkManagerIsNamed) {
  if (!StartNetworkManager(false)) GTEST_SKIP() << nm_.why();
  // NetworkManager is stopped while its bus stays up, so the failure must say that NetworkManager
  // is not running, within 2 s.
  nm_.Stop();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  const auto start = Clock::now();
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  size_t failed = Expect(4, 0, 2s);
  EXPECT_EQ(kNmNotRunning, g_recorder.Reports()[failed].message);
  EXPECT_LT(g_recorder.Reports()[failed].at - start, 2s);
}

// The installed plugins cannot bring a link up without PPP, so the dial
// reaches them only with the check pointed at a device that exists.
class InstalledPluginsTest : public NmLibraryTest {
 protected:
  struct Case {
    int protocol;
    std::string server;
    // Texts that are all acceptable, because which reason NetworkManager hears first can vary.
    std::vector<std::string> expected;  // any one of these
  };

  // Each protocol once: a plugin that has just failed takes a while to
  // quit, and NetworkManager would hand the next dial to the one quitting.
  void ExpectFailures(const std::vector<Case>& cases) {
    // GTEST_SKIP in a helper marks the test skipped and returns only from the helper; the calling
    // test has nothing left to do after it.
    if (!StartNetworkManager(false)) GTEST_SKIP() << nm_.why();
    Library library(dir_);
    ASSERT_TRUE(library.ready());
    for (const Case& c : cases) {
      const size_t from = g_recorder.Count();
      const auto start = Clock::now();
      ASSERT_NE(0, library.Dial(c.server, c.protocol));
      // Installed plugins may take long to give up, hence the 120 s limit.
      const size_t failed = Expect(4, from, 120s);
      const std::vector<Report> reports = g_recorder.Reports();
      ASSERT_LT(failed, reports.size());
      EXPECT_NE(c.expected.end(),
                std::find(c.expected.begin(), c.expected.end(), reports[failed].message))
          << "protocol " << c.protocol << " " << c.server << ": " << reports[failed].message;
      // Every report between the dial and its failure must be progress (code 1), with no
      // connected, dropped or hang-up code among them.
      EXPECT_EQ(
          std::vector<int>(failed - from, 1),
          testing::StatusCodes(std::vector<Report>(reports.begin() + static_cast<long>(from),
                                                   reports.begin() + static_cast<long>(failed))));
      std::printf("[ figures  ] protocol %d, server %s: \"%s\" %ld ms after the dial\n", c.protocol,
                  c.server.c_str(), reports[failed].message.c_str(),
                  Millis(reports[failed].at - start));
      // A failed dial must also delete its profile and leave no address.
      EXPECT_TRUE(ProfileGone());
      EXPECT_EQ("", library.Ip());
    }
  }
};

// Without PPP the tunnel programs give up at once, as they would for a
// server that does not answer; the plugins name no reason for either.
TEST_F(InstalledPluginsTest, UnreachableServer) {
  // SSTP takes its port in the gateway, ":4433" here.
  const std::string server = PrivateNetworkManager::kServer;
  ExpectFailures({{kPptp, server, {kServerUnreachable}},
                  {kL2tp, server, {kServerUnreachable}},
                  {kSstp, server + ":4433", {kServerUnreachable}}});
}

// PPTP and L2TP refuse a gateway they cannot resolve and quit at once;
// NetworkManager hears either the refusal or only that the plugin went
// away, whichever comes first, so either text may be the one shown. (SSTP
// leaves resolving to its tunnel program: there it is an unreachable
// server.)
TEST_F(InstalledPluginsTest, ServerNotFound) {
  const std::vector<std::string> either = {kServerNotFound, kServerUnreachable};
  ExpectFailures({{kPptp, "10.8.0.999", either}, {kL2tp, "10.8.0.999", either}});
}

// ---------------------------------------------------------------------------
// Through the private NetworkManager with the test plugin as PPTP

TEST_F(NmLibraryTest, ConnectsDropsRedialsAndHangsUp) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());

  auto start = Clock::now();
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  // Index of the first connected report (code 0).
  const size_t up = Expect(0);
  std::vector<Report> reports = g_recorder.Reports();
  ASSERT_LT(up, reports.size());
  std::printf("[ figures  ] connected %ld ms after the dial\n", Millis(reports[up].at - start));
  // At least one progress report must come before it.
  ASSERT_GT(up, 0u);
  EXPECT_EQ(kPreparing, reports.front().message);
  // Before the connected report only progress texts appear, in any order.
  for (size_t i = 0; i < up; ++i) {
    EXPECT_EQ(1, reports[i].code);
    EXPECT_TRUE(reports[i].message == kPreparing || reports[i].message == kAuthenticating ||
                reports[i].message == kGettingAddress)
        << reports[i].message;
  }
  EXPECT_EQ(kConnected, reports[up].message);
  // The connected report carries the tunnel address, and the address export returns it too.
  EXPECT_EQ(kTunnelAddress, reports[up].address);
  EXPECT_EQ(kTunnelAddress, library.Ip());

  // Read as another client of NetworkManager sees it: the data items hold no password, which is
  // stored only as a secret of the profile.
  std::vector<Profile> profiles = Named(nm_.BusAddress(), kEntry);
  ASSERT_EQ(1u, profiles.size());
  const std::map<std::string, std::string> data = {{"gateway", PrivateNetworkManager::kServer},
                                                   {"user", "tester"},
                                                   {"lcp-echo-interval", "5"},
                                                   {"lcp-echo-failure", "3"},
                                                   {"password-flags", "0"}};
  EXPECT_EQ(data, profiles[0].data);
  EXPECT_EQ((std::map<std::string, std::string>{{"password", "secret"}}), profiles[0].secrets);

  start = Clock::now();
  nm_.DropVpn();
  // Losing the link must produce code 2 with kDropped after the connected report, with the address
  // cleared.
  const size_t dropped = Expect(2, up + 1);
  reports = g_recorder.Reports();
  ASSERT_LT(dropped, reports.size());
  std::printf("[ figures  ] drop noticed %ld ms after the link was lost\n",
              Millis(reports[dropped].at - start));
  EXPECT_EQ(kDropped, reports[dropped].message);
  EXPECT_EQ("", reports[dropped].address);
  EXPECT_EQ("", library.Ip());
  // The drop is the last report, with no failure or hang-up report after it.
  EXPECT_EQ(dropped + 1, reports.size()) << Describe(reports);
  EXPECT_TRUE(ProfileGone());

  // After a drop, the library dials again without needing a hang-up first.
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  const size_t redialed = Expect(0, dropped + 1);
  EXPECT_EQ(kTunnelAddress, library.Ip());

  start = Clock::now();
  // HangUp returns 1, and by the time it returns it has already reported 5 and then 3.
  EXPECT_EQ(1, library.HangUp());
  std::printf("[ figures  ] hang-up returned after %ld ms\n", Millis(Clock::now() - start));
  reports = g_recorder.Reports();
  // Exactly those two reports follow the redial's connected report.
  ASSERT_EQ(redialed + 3, reports.size()) << Describe(reports);
  EXPECT_EQ(5, reports[redialed + 1].code);
  EXPECT_EQ(kHangingUp, reports[redialed + 1].message);
  EXPECT_EQ(3, reports[redialed + 2].code);
  EXPECT_EQ(kHungUp, reports[redialed + 2].message);
  EXPECT_EQ("", library.Ip());
  // The hang-up returned with the link down and the profile gone.
  EXPECT_TRUE(Named(nm_.BusAddress(), kEntry).empty());
  const std::string active =
      nm_.Run({"nmcli", "-g", "NAME", "connection", "show", "--active"}).output;
  EXPECT_EQ(std::string::npos, active.find(kEntry)) << active;
  // No late drop or failure may follow the hang-up; a delayed drop gets 500 ms to show up, a
  // failure is checked only briefly.
  EXPECT_FALSE(g_recorder.WaitForCode(2, redialed + 1, 500ms).has_value());
  EXPECT_FALSE(g_recorder.WaitForCode(4, redialed + 1, 10ms).has_value());
}

// An ordinary desktop user (no group, no administrator's password): the
// profile is the user's own, which polkit lets such a user add, activate
// and delete, and NetworkManager keeps it from other users.
TEST_F(NmLibraryTest, AnOrdinaryUserDialsHangsUpAndLeavesNoProfile) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  UserDialer user(nm_);
  // Commands are sent only after the dialer prints its "ready" line.
  ASSERT_TRUE(user.WaitFor("ready")) << user.Transcript();
  auto start = Clock::now();
  // Dialer command: server, protocol 1 (PPTP), user and password; the dialer prints each report as
  // "status <code> ...".
  user.Send(std::string("dial ") + PrivateNetworkManager::kServer + " 1 tester secret");
  const std::optional<size_t> up = user.WaitFor("status 0 ");
  ASSERT_TRUE(up) << user.Transcript() << nm_.Log();
  std::printf("[ figures  ] an ordinary user's dial connected %ld ms after it was asked for\n",
              Millis(user.At(*up) - start));
  const auto owner =
      nm_.Run({"nmcli", "-g", "connection.permissions", "connection", "show", kEntry});
  // The profile belongs to the ordinary user alone.
  EXPECT_EQ(owner.output,
            std::string("user\\:") + PrivateNetworkManager::kUser + "\n");  // ":" escaped
  user.Send("ip");
  // Searched from the connected line onward, so that an earlier ip line cannot match.
  EXPECT_TRUE(user.WaitFor(std::string("ip ") + kTunnelAddress, *up)) << user.Transcript();

  nm_.DropVpn();
  // Only a drop after the connected line counts.
  const std::optional<size_t> dropped = user.WaitFor("status 2 ", *up);
  ASSERT_TRUE(dropped) << user.Transcript();
  EXPECT_TRUE(ProfileGone());

  user.Send(std::string("dial ") + PrivateNetworkManager::kServer + " 1 tester secret");
  const std::optional<size_t> again = user.WaitFor("status 0 ", *dropped);
  ASSERT_TRUE(again) << user.Transcript() << nm_.Log();
  user.Send("hangup");
  // The hang-up's reply and its 5 and 3 reports are searched for from the second connect onward.
  const std::optional<size_t> hungUp = user.WaitFor("hangup 1", *again);
  ASSERT_TRUE(hungUp) << user.Transcript();
  EXPECT_TRUE(user.WaitFor("status 5 ", *again));
  EXPECT_TRUE(user.WaitFor("status 3 ", *again));
  EXPECT_TRUE(Named(nm_.BusAddress(), kEntry).empty());

  user.Send(std::string("dial ") + PrivateNetworkManager::kServer + " 1 tester secret");
  ASSERT_TRUE(user.WaitFor("status 0 ", *hungUp)) << user.Transcript();
  // Unloading while connected must also delete the profile.
  user.Send("unload");
  ASSERT_TRUE(user.WaitFor("unloaded", *hungUp)) << user.Transcript();
  EXPECT_TRUE(ProfileGone());
}

// NetworkManager keeps in-memory profiles across its own restart, under a
// new D-Bus path: the profile of a link that a restart ended, password and
// all, is found by its UUID when it comes back and deleted.
TEST_F(NmLibraryTest, AProfileThatOutlivesARestartOfNetworkManagerIsDeleted) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  UserDialer user(nm_);
  ASSERT_TRUE(user.WaitFor("ready")) << user.Transcript();
  user.Send(std::string("dial ") + PrivateNetworkManager::kServer + " 1 tester secret");
  const std::optional<size_t> up = user.WaitFor("status 0 ");
  ASSERT_TRUE(up) << user.Transcript() << nm_.Log();
  // Stopping NetworkManager ends the link, which must reach the dialer as status 2.
  nm_.Stop();
  ASSERT_TRUE(user.WaitFor("status 2 ", *up)) << user.Transcript();
  ASSERT_TRUE(nm_.Restart()) << nm_.Log();
  EXPECT_TRUE(ProfileGone()) << nm_.Run({"nmcli", "connection", "show"}).output;
  // It stays gone, and the library dials on as before.
  user.Send(std::string("dial ") + PrivateNetworkManager::kServer + " 1 tester secret");
  // *up + 1 skips the first connected line, so only the new dial's connect matches.
  EXPECT_TRUE(user.WaitFor("status 0 ", *up + 1)) << user.Transcript() << nm_.Log();
  user.Send("unload");
  ASSERT_TRUE(user.WaitFor("unloaded", *up)) << user.Transcript();
  EXPECT_TRUE(ProfileGone());
}

TEST_F(NmLibraryTest, WrongPasswordNamesTheLogin) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  const auto start = Clock::now();
  // "wrong" is refused by the test plugin; this must show as kLoginFailed, and the profile must
  // still be deleted.
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp, "tester", "wrong"));
  const size_t failed = Expect(4);
  const std::vector<Report> reports = g_recorder.Reports();
  EXPECT_EQ(kLoginFailed, reports[failed].message);
  std::printf("[ figures  ] login failure reported %ld ms after the dial\n",
              Millis(reports[failed].at - start));
  EXPECT_EQ("", library.Ip());
  EXPECT_TRUE(ProfileGone());
}

TEST_F(NmLibraryTest, SecondDialReplacesTheFirst) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  // "hang": the plugin never completes this dial.
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp, "first", "hang"));
  // Waits until the first dial is authenticating, that is, really in progress at NetworkManager.
  ASSERT_TRUE(Eventually([] {
    for (const Report& r : g_recorder.Reports()) {
      if (r.message == kAuthenticating) return true;
    }
    return false;
  }));
  // Reports from here on belong to the second dial.
  const size_t second = g_recorder.Count();
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp, "second", "secret"));
  const size_t up = Expect(0, second);
  const std::vector<Report> reports = g_recorder.Reports();
  // The second dial shows only progress before it connects: the replaced first dial adds no
  // failure or drop report in between.
  EXPECT_EQ(std::vector<int>(up - second, 1),
            testing::StatusCodes(std::vector<Report>(reports.begin() + static_cast<long>(second),
                                                     reports.begin() + static_cast<long>(up))))
      << Describe(reports);
  std::vector<Profile> profiles = Named(nm_.BusAddress(), kEntry);
  ASSERT_EQ(1u, profiles.size());
  // Only one profile is left, and it is the second dial's.
  EXPECT_EQ("second", profiles[0].data["user"]);
  EXPECT_EQ(kTunnelAddress, library.Ip());
  library.HangUp();
  EXPECT_TRUE(Named(nm_.BusAddress(), kEntry).empty());
}

TEST_F(NmLibraryTest, HangUpDuringADialEndsIt) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp, "tester", "hang"));
  ASSERT_TRUE(Eventually([] {
    for (const Report& r : g_recorder.Reports()) {
      if (r.message == kAuthenticating) return true;
    }
    return false;
  }));
  const size_t before = g_recorder.Count();
  // Cancelling the hanging dial gives exactly 5 and then 3, with no failure report for the
  // cancelled attempt.
  library.HangUp();
  const std::vector<Report> reports = g_recorder.Reports();
  EXPECT_EQ((std::vector<int>{5, 3}), testing::StatusCodes(reports, before)) << Describe(reports);
  EXPECT_TRUE(Named(nm_.BusAddress(), kEntry).empty());
  EXPECT_EQ("", library.Ip());
}

TEST_F(NmLibraryTest, OddValuesReachTheProfileIntact) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  // A 1000-byte server plus a user and password containing spaces, '=', ',', quotes, a backslash
  // and non-ASCII text, all of which must come through the profile's key=value items unchanged.
  std::string server;
  while (server.size() < 1000) server += "a b=c,d ";
  // "a b=c,d " repeated and cut to exactly 1000 bytes.
  server.resize(1000);
  const std::string user = "用户 名=x,y";
  const std::string password = "p,=密码 ü \\\"'";
  ASSERT_NE(0, library.Dial(server, kPptp, user, password));
  Expect(0);
  std::vector<Profile> profiles = Named(nm_.BusAddress(), kEntry);
  ASSERT_EQ(1u, profiles.size());
  EXPECT_EQ(server, profiles[0].data["gateway"]);
  EXPECT_EQ(user, profiles[0].data["user"]);
  EXPECT_EQ(password, profiles[0].secrets["password"]);
  library.HangUp();
}

// The hang-up export for HangUpOnConnect, kept in a global because the callback takes no context;
// it is cleared after its test so that later callbacks do not call it.
HangUpFunction g_hangUpOnConnect = nullptr;

// A status callback that hangs up as soon as the link is up, from the
// library's own thread.
int HangUpOnConnect(const char* message, int code) {
  g_recorder.Add(message, code);
  // Calls back into the library from inside its own status callback; this must neither deadlock
  // nor lose the 5 and 3 reports that follow.
  if (code == 0 && g_hangUpOnConnect != nullptr) g_hangUpOnConnect();
  return 0;
}

TEST_F(NmLibraryTest, CallbackMayCallBackIn) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  g_hangUpOnConnect = library.hangUp();
  ASSERT_NE(
      0, library.Dial(PrivateNetworkManager::kServer, kPptp, "tester", "secret", &HangUpOnConnect));
  // Each report is searched for after the previous one, which checks the order 0, 5, 3.
  const size_t up = Expect(0);
  const size_t hangingUp = Expect(5, up + 1);
  Expect(3, hangingUp + 1);
  g_hangUpOnConnect = nullptr;
  EXPECT_EQ("", library.Ip());
  EXPECT_TRUE(ProfileGone());
}

TEST_F(NmLibraryTest, StoppedNetworkManagerDropsTheLink) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  const size_t up = Expect(0);
  // Stopping NetworkManager while connected is reported as a drop, and the address is cleared.
  nm_.Stop();
  const size_t dropped = Expect(2, up + 1);
  EXPECT_EQ(kDropped, g_recorder.Reports()[dropped].message);
  EXPECT_EQ("", library.Ip());
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  // A dial after that fails with kNmNotRunning within 2 s, and a later hang-up still returns
  // within 1 s.
  const size_t failed = Expect(4, dropped + 1, 2s);
  EXPECT_EQ(kNmNotRunning, g_recorder.Reports()[failed].message);
  const auto start = Clock::now();
  library.HangUp();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(NmLibraryTest, UnloadDeletesTheProfileAndStopsTheThread) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  {
    // GLib keeps a few threads of its own for the process's life once a
    // bus has been used; they belong in the baseline.
    Library warmUp(dir_);
    ASSERT_NE(0, warmUp.Dial(PrivateNetworkManager::kServer, kPptp));
    Expect(0);
    warmUp.HangUp();
  }
  // Baseline taken after the warm-up, so GLib's lasting threads are already counted in it.
  const size_t threads = Threads();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  Expect(0);
  // The connected library runs at least one thread of its own.
  EXPECT_GT(Threads(), threads);
  // Unload alone, without a hang-up, must unmap the copy, delete the profile and, within 20 s, end
  // that thread.
  library.Unload();
  EXPECT_FALSE(library.Mapped());
  EXPECT_TRUE(ProfileGone());
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 20s))
      << Threads() << " threads, " << threads << " before";
}

TEST_F(NmLibraryTest, HundredCyclesLeaveNothingBehind) {
  if (!StartNetworkManager(true)) GTEST_SKIP() << nm_.why();
  Library library(dir_);
  ASSERT_TRUE(library.ready());
  // One full cycle before the baseline, so that threads and descriptors set up once by the first
  // dial are already counted in it.
  ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp));
  Expect(0);
  library.HangUp();
  const size_t threads = Threads();
  const size_t descriptors = Descriptors();
  const auto start = Clock::now();
  for (int cycle = 0; cycle < 100; ++cycle) {
    const size_t from = g_recorder.Count();
    ASSERT_NE(0, library.Dial(PrivateNetworkManager::kServer, kPptp)) << "cycle " << cycle;
    const size_t up = Expect(0, from);
    ASSERT_EQ(kTunnelAddress, library.Ip()) << "cycle " << cycle;
    library.HangUp();
    const std::vector<Report> reports = g_recorder.Reports();
    // Each cycle's hang-up must add exactly 5 and then 3 after its connected report.
    ASSERT_EQ((std::vector<int>{5, 3}), testing::StatusCodes(reports, up + 1)) << "cycle " << cycle;
  }
  std::printf("[ figures  ] 100 dial, connect and hang-up cycles took %ld ms\n",
              Millis(Clock::now() - start));
  EXPECT_TRUE(Named(nm_.BusAddress(), kEntry).empty());
  // Polled, because threads and descriptors may go away shortly after the hang-up returns.
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 20s))
      << Threads() << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return Descriptors() <= descriptors; }, 10s))
      << Descriptors() << " descriptors, " << descriptors << " before";
}

}  // namespace
}  // namespace dudivizo::vpnnm
