#pragma once
// A message bus that has stopped answering: its socket takes connections
// (the kernel queues them) and never says a word. Any user may connect.

#include <string>

#include "support/temp_dir.h"

namespace dudivizo::testing {

class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Whether the socket listens.
  bool listening() const { return listening_; }
  // Its address, as DBUS_SYSTEM_BUS_ADDRESS takes it.
  std::string Address() const { return "unix:path=" + dir_.File("bus"); }

 private:
  TempDir dir_;
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace dudivizo::testing
