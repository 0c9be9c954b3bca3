#pragma once
// The dialing library: `vpn.so` in the program's folder, loaded at the first
// dial, with its three exports. Its status reports arrive through one
// process-wide channel, as its callback carries no context of ours.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dudivizo::connection {

// What one dial hands the library.
struct DialRequest {
  std::string server;  // the node's domain, with ":4433" for SSTP
  std::string user;
  std::string password;
  int32_t protocol = 1;  // 1 PPTP, 3 L2TP, 5 SSTP
  std::string workFile;
};

// The library's three calls. They may block for seconds: the window calls
// Dial and HangUp off its own thread; Ip answers at once.
class VpnLibrary {
 public:
  virtual ~VpnLibrary() = default;
  // 0: the dial was refused at once; else its outcome comes as status reports.
  virtual int Dial(const DialRequest& request) = 0;
  virtual int HangUp() = 0;
  // The tunnel's address; empty while no link is up.
  virtual std::string Ip() = 0;
  // Whether a dial was ever handed to the library (nothing to hang up if not).
  virtual bool Used() const = 0;
};

// vpn.so itself. A missing file or export makes every dial refused and Ip
// empty; nothing else happens.
class SharedVpnLibrary : public VpnLibrary {
 public:
  explicit SharedVpnLibrary(std::string path);
  ~SharedVpnLibrary() override;  // the library stays loaded: its threads may still call back
  int Dial(const DialRequest& request) override;
  int HangUp() override;
  std::string Ip() override;
  bool Used() const override;

 private:
  using DialFn = int (*)(const char*, const char*, const char*, const char*, const char*,
                         const char*, int, int, int, int, const char*, const char*,
                         int (*)(const char*, int));
  using HangUpFn = int (*)();
  using IpFn = const char* (*)();
  bool Load();  // once; true when all three exports are there

  std::string path_;
  mutable std::mutex mutex_;
  bool tried_ = false;
  DialFn dial_ = nullptr;
  HangUpFn hangUp_ = nullptr;
  IpFn ip_ = nullptr;
};

// The library's status reports: (message, code), delivered on whatever
// thread the library reports from, in the order it reports.
class StatusChannel {
 public:
  using Sink = std::function<void(std::string message, int code)>;
  // Reports go to `sink` from now on, until another Connect; returns its
  // number for Disconnect.
  static uint64_t Connect(Sink sink);
  // Ends sink `id` unless another has replaced it; once this has returned,
  // it is never called again.
  static void Disconnect(uint64_t id);
  // The callback handed to the library.
  static int OnVpnStatus(const char* message, int code);
};

// The server to dial: the domain, with ":4433" for SSTP (code 5).
std::string ServerFor(const std::string& domain, int32_t protocol);
// The work file handed to every dial: the temporary folder ($TMPDIR, else
// /tmp) with its "/" and the file's fixed name.
std::string WorkFilePath();

}  // namespace dudivizo::connection
