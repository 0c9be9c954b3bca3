#pragma once
// A double of the dialing library: records every call and answers as the
// test says.

#include <functional>
#include <string>
#include <vector>

#include "connection/vpn_library.h"

namespace dudivizo::testing {

class FakeLibrary : public connection::VpnLibrary {
 public:
  int Dial(const connection::DialRequest& request) override {
    dials.push_back(request);
    used = true;
    return dialResult;
  }
  int HangUp() override {
    ++hangUps;
    if (onHangUp) onHangUp();
    return 1;
  }
  std::string Ip() override { return ip; }
  bool Used() const override { return used; }

  std::vector<connection::DialRequest> dials;
  int hangUps = 0;
  int dialResult = 1;
  std::string ip = "10.8.0.2";
  bool used = false;
  std::function<void()> onHangUp;
};

}  // namespace dudivizo::testing
