/*
 * Makes a Unix socket in a temporary directory that any user can reach and connect to; it listens,
 * but no connection is ever accepted, and it lives as long as the object.
 */
#include "support/silent_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace dudivizo::testing {

SilentBus::SilentBus() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.File("bus");
  // One byte is kept for the terminating zero; the size check below rejects a path that was cut
  // short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  listening_ = fd_ >= 0 && !error && path.size() < sizeof address.sun_path &&
               ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::chmod(path.c_str(), 0777) == 0 && ::listen(fd_, 64) == 0;
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dudivizo::testing
