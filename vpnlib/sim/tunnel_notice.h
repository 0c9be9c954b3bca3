#pragma once
// The one HTTP call of the library: telling the demo service which node the
// tunnel runs through, so that its IP information answers as seen through
// that node. Plain sockets keep the library free of the program's HTTP stack.

#include <chrono>
#include <string>
#include <string_view>

namespace dudivizo::vpnsim {

// Bytes outside the URL's unreserved set as %XX.
std::string PercentEncode(std::string_view text);

// GET http://<host>/demo/tunnel?server=<server> ("" clears it), where host is
// "name", "name:port" or "[v6]:port". Gives up after `timeout` in all; true
// when the service answered 200.
bool SendTunnelNotice(const std::string& host, const std::string& server,
                      std::chrono::milliseconds timeout);

}  // namespace dudivizo::vpnsim
