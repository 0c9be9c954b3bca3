#include "dial_ports.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace dudivizo::demo {
namespace {

constexpr uint16_t kDialPorts[] = {1723, 1701, 4433};

bool AddressOf(const std::string& domain, uint16_t port, sockaddr_storage& out, socklen_t& length) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(domain.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return false;
  const bool ok = found->ai_addrlen <= sizeof out;
  if (ok) {
    std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen,
                reinterpret_cast<char*>(&out));
    length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return ok;
}

// A listener on the address; `backlog` 0 holds one connection at most.
int Listen(const sockaddr_storage& address, socklen_t length, int backlog) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection of our own that fills a listener's one place, so the kernel
// drops every later attempt without a word.
int Fill(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

size_t DialPorts::Start(const std::vector<DemoNode>& nodes) {
  Stop();
  size_t opened = 0;
  for (const DemoNode& node : nodes) {
    if (node.dialAnswer == DialAnswer::Refuse) continue;
    for (uint16_t port : kDialPorts) {
      sockaddr_storage address{};
      socklen_t length = 0;
      if (!AddressOf(node.domain, port, address, length)) continue;
      const bool accepting = node.dialAnswer == DialAnswer::Accept;
      const int fd = Listen(address, length, accepting ? SOMAXCONN : 0);
      if (fd < 0) continue;
      ++opened;
      if (accepting) {
        accepting_.push_back(fd);
      } else if (node.dialAnswer == DialAnswer::Slow) {
        slow_.push_back(fd);
      } else {
        silent_.push_back(fd);
        if (int filler = Fill(address, length); filler >= 0) silent_.push_back(filler);
      }
    }
  }
  acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  return opened;
}

// Takes and closes what waits on a listener.
void Drain(int listener) {
  for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    ::close(connection);
}

void DialPorts::Accept(const std::stop_token& stop) {
  // A slow listener holds one connection and is emptied every quarter
  // second: a connection attempt that finds it full gets no answer, and
  // the kernel's retry a second later finds room.
  constexpr auto kSlowPeriod = std::chrono::milliseconds(250);
  // epoll, not poll: thousands of listeners are not looked through at
  // every connection, which cost the machine's time a latency test measures.
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : accepting_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  auto nextDrain = std::chrono::steady_clock::now() + kSlowPeriod;
  epoll_event events[64];
  while (!stop.stop_requested()) {
    const int n = epoll >= 0 ? ::epoll_wait(epoll, events, 64, 50) : 0;
    if (epoll < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < n; ++i) Drain(events[i].data.fd);
    if (std::chrono::steady_clock::now() < nextDrain) continue;
    for (int fd : slow_) Drain(fd);
    nextDrain += kSlowPeriod;
  }
  if (epoll >= 0) ::close(epoll);
}

void DialPorts::Stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  for (int fd : accepting_) ::close(fd);
  for (int fd : slow_) ::close(fd);
  for (int fd : silent_) ::close(fd);
  accepting_.clear();
  slow_.clear();
  silent_.clear();
}

}  // namespace dudivizo::demo
