/*
 * Loads the dialing library at the first dial, passes dials and hang-ups to its exports, and
 * routes its status callback through one process-wide channel. HangUp and Ip use only exports
 * already loaded, so before any dial they answer 0 and empty. The channel's number lets a stale
 * owner's Disconnect leave a newer sink in place.
 */
#include "connection/vpn_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace dudivizo::connection {
namespace {

struct Channel {
  std::mutex mutex;
  StatusChannel::Sink sink;
  uint64_t id = 0;
};

// Never destroyed: the library may still report while the program ends.
Channel& TheChannel() {
  static Channel* channel = new Channel;
  return *channel;
}

}  // namespace

SharedVpnLibrary::SharedVpnLibrary(std::string path) : path_(std::move(path)) {}

SharedVpnLibrary::~SharedVpnLibrary() = default;

bool SharedVpnLibrary::Load() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Tried only once: a missing file or export is not tried again, so every later dial answers 0
  // while Used reports true.
  if (!tried_) {
    tried_ = true;
    if (void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      dial_ = reinterpret_cast<DialFn>(::dlsym(handle, "VPN_连接"));
      hangUp_ = reinterpret_cast<HangUpFn>(::dlsym(handle, "VPN_断开"));
      ip_ = reinterpret_cast<IpFn>(::dlsym(handle, "VPN_IP"));
      // All three exports or none: a partial set leaves dial_ null and Load reports failure.
      if (!dial_ || !hangUp_ || !ip_) dial_ = nullptr, hangUp_ = nullptr, ip_ = nullptr;
    }
  }
  return dial_ != nullptr;
}

int SharedVpnLibrary::Dial(const DialRequest& r) {
  if (!Load()) return 0;
  return dial_("VPN", r.server.c_str(), r.user.c_str(), r.password.c_str(), "", "", 1, r.protocol,
               1, 0, r.workFile.c_str(), nullptr, &StatusChannel::OnVpnStatus);
}

int SharedVpnLibrary::HangUp() {
  // The pointer is copied under the lock and called outside it, so a hang-up that blocks for
  // seconds does not hold mutex_ against Load or Ip.
  HangUpFn hangUp;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    hangUp = hangUp_;
  }
  return hangUp ? hangUp() : 0;
}

std::string SharedVpnLibrary::Ip() {
  IpFn ip;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ip = ip_;
  }
  const char* text = ip ? ip() : nullptr;
  return text ? std::string(text) : std::string();
}

bool SharedVpnLibrary::Used() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return tried_;
}

uint64_t StatusChannel::Connect(Sink sink) {
  Channel& c = TheChannel();
  std::lock_guard<std::mutex> hold(c.mutex);
  c.sink = std::move(sink);
  return ++c.id;
}

void StatusChannel::Disconnect(uint64_t id) {
  Channel& c = TheChannel();
  std::lock_guard<std::mutex> hold(c.mutex);
  if (c.id == id) c.sink = nullptr;
}

int StatusChannel::OnVpnStatus(const char* message, int code) {
  // Copied at once: the library's text is only valid during the call.
  std::string text = message ? message : "";
  Channel& c = TheChannel();
  std::lock_guard<std::mutex> hold(c.mutex);
  // The sink runs with the channel's lock held, so a Disconnect that has returned has waited out
  // any report in progress.
  if (c.sink) c.sink(std::move(text), code);
  return 0;
}

std::string ServerFor(const std::string& domain, int32_t protocol) {
  return protocol == 5 ? domain + ":4433" : domain;
}

std::string WorkFilePath() {
  std::string folder = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) folder = tmp;
  if (folder.back() != '/') folder += '/';
  return folder + "ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG";
}

}  // namespace dudivizo::connection
