/*
 * Sends one HTTP GET over plain non-blocking sockets to tell a service which server the tunnel
 * uses. SendTunnelNotice splits the host, resolves it, and tries each address until one connects.
 * Connecting, sending and receiving then share one deadline, so those steps together are bounded
 * by the timeout. Socket closes its descriptor on every way out of the loop, and the unique_ptr
 * frees the address list.
 */
#include "tunnel_notice.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace dudivizo::vpnsim {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string name;
  // Used when the host names no port.
  std::string port = "80";
};

HostPort SplitHost(const std::string& host) {
  HostPort result;
  size_t colon = host.rfind(':');
  // Bracketed form: "[::1]:8080" gives name ::1 and port 8080, while "[::1]" alone keeps port 80;
  // without ']' the rest of the text becomes the name.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    result.name = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      result.port = host.substr(close + 2);
  } else if (colon != std::string::npos && host.find(':') == colon) {
    result.name = host.substr(0, colon);
    result.port = host.substr(colon + 1);
  } else {
    result.name = host;
  }
  return result;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is recomputed each round, so a retry after EINTR never runs past the
    // deadline; less than 1 ms left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // A return of 0 is poll's time-out; the next round then finds no time left and returns false.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool Connect(const Socket& socket, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return true;
  // A non-blocking connect reports EINPROGRESS; the socket turning writable marks completion, and
  // SO_ERROR then says whether it succeeded.
  if (errno != EINPROGRESS || !WaitFor(socket.fd(), POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool SendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a service that hangs up must not kill the caller's process.
    ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!WaitFor(socket.fd(), POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

// Reads until the service closes the connection (it answers one request per
// connection) so that the notice has been handled before the caller goes on.
std::string ReceiveAll(const Socket& socket, Clock::time_point deadline) {
  std::string answer;
  char buffer[1024];
  while (WaitFor(socket.fd(), POLLIN, deadline)) {
    ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    // 0 means the service closed the connection, the normal end; a deadline passing also ends the
    // loop, returning whatever arrived.
    if (got == 0) break;
    if (got < 0 && errno != EAGAIN && errno != EINTR) break;
    if (got > 0) answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

bool Answered200(std::string_view answer) {
  // Checks the status code after the version, so "HTTP/1.1 200 OK" passes; the minor version digit
  // itself is not checked.
  return answer.starts_with("HTTP/1.") && answer.substr(8).starts_with(" 200");
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low: a space (0x20) becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SendTunnelNotice(const std::string& host, const std::string& server,
                      std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  HostPort target = SplitHost(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Ports must be numeric, so no service-name lookup is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.name.c_str(), target.port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const std::string request = "GET /demo/tunnel?server=" + PercentEncode(server) +
                              " HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: vpn-sim\r\nConnection: close\r\n\r\n";
  for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    Socket socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (socket.fd() < 0 || !Connect(socket, *a, deadline)) continue;
    // Only the first address that connects is used; a failed send or answer there ends the call
    // without trying the rest.
    return SendAll(socket, request, deadline) && Answered200(ReceiveAll(socket, deadline));
  }
  return false;
}

}  // namespace dudivizo::vpnsim
