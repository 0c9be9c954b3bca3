/*
 * Serves one HTTP/1.1 request per TCP connection on IPv4. AcceptLoop polls the listener and hands
 * each accepted socket to its own thread running Serve. Serve reads the request, calls the
 * handler, waits out any delay or hang, and writes the head and body, padding with blanks or
 * resetting midway as the response asks. connections_, stopping_ and each Connection's fd and done
 * flag are shared under mutex_. ReapFinished joins finished threads on the accept thread, and Stop
 * wakes every waiting or blocked connection before joining all threads.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/text.h"

namespace dudivizo::demo {
namespace {

// The header check runs before each read, so up to one 16 KiB buffer beyond the header limit can
// arrive before the request is refused.
constexpr size_t kMaxHeaderBytes = 1u << 20;
constexpr size_t kMaxBodyBytes = 64u << 20;

// Codes not listed still go out with a generic phrase; a 502 status line reads "HTTP/1.1 502
// Status".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; partial
    // sends loop, EINTR retries, and a zero or failed send gives false.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t BodySize(const ServerResponse& response) {
  // The announced size: a 10-byte body with paddedBytes 100 announces 100, while paddedBytes of 0
  // or below the body size keeps the body's own length.
  return std::max(response.body.size(), response.paddedBytes);
}

// Sends `bytes` bytes of the body starting at `from`: the body's own bytes,
// then blanks, in pieces.
bool SendBodyRange(int fd, const ServerResponse& response, size_t from, size_t bytes) {
  // One shared 64 KiB block of blanks: padding goes out in pieces of at most this size, so even
  // megabytes of padding need no larger buffer.
  static const std::string kBlanks(64 * 1024, ' ');
  const size_t end = from + bytes;
  // For a 10-byte body with from 0 and bytes 50, the 10 own bytes go first, then 40 blanks; a
  // range starting past the body sends only blanks.
  if (from < response.body.size()) {
    const size_t own = std::min(end, response.body.size());
    if (!SendAll(fd, std::string_view(response.body).substr(from, own - from))) return false;
    from = own;
  }
  for (; from < end; from += std::min(end - from, kBlanks.size())) {
    if (!SendAll(fd, std::string_view(kBlanks).substr(0, std::min(end - from, kBlanks.size()))))
      return false;
  }
  return true;
}

// The body, or its first half followed by a reset: a zero linger time makes
// the close send RST instead of FIN.
void SendBody(int fd, const ServerResponse& response) {
  const size_t size = BodySize(response);
  if (!response.resetMidBody) {
    SendBodyRange(fd, response, 0, size);
    return;
  }
  // Content-Length still announces the full size, so the client sees a short body; a size of 101
  // sends 50 bytes. If that send fails, no linger is set and the close is an ordinary one.
  if (!SendBodyRange(fd, response, 0, size / 2)) return;
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Reads one request from `fd`; false when the peer closed or sent garbage.
bool ReadRequest(int fd, ServerRequest& request) {
  std::string data;
  char buffer[16384];
  size_t headerEnd;
  // The whole head is read before parsing; any bytes read past the blank line are the start of the
  // body.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> lines =
      platform::Split(std::string_view(data).substr(0, headerEnd), "\r\n");
  // The request line needs only a method and a target; the version is ignored.
  std::vector<std::string> first = platform::Split(lines[0], " ");
  if (first.size() < 2) return false;
  request.method = first[0];
  request.target = first[1];
  size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  request.headerLines.assign(lines.begin() + 1, lines.end());
  size_t length = static_cast<size_t>(platform::TextToInt64(request.Header("Content-Length")));
  if (length > kMaxBodyBytes) return false;
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  // Bytes beyond Content-Length are dropped, since each connection carries only one request.
  request.body.resize(length);
  return true;
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        platform::EqualsIgnoreAsciiCase(platform::Trim(std::string_view(line).substr(0, colon)),
                                        name)) {
      // The first header whose trimmed name matches in any ASCII case wins; lines without a colon
      // are skipped.
      return std::string(platform::Trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

std::string ServerRequest::QueryValue(std::string_view name) const {
  for (const std::string& pair : platform::Split(query, "&")) {
    size_t eq = pair.find('=');
    if (std::string_view(pair).substr(0, eq) == name) {
      // A bare "name" with no '=' and an absent name both give ""; when several pairs share the
      // name, the first wins.
      return eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
  }
  return {};
}

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a full %XX with two hex digits is decoded, so "a%41" becomes "aA"; "%zz" and '+' are
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& address, uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // IPv4 only: inet_pton refuses names such as "localhost". Any failure closes the socket and
  // leaves listenFd_ at -1.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  // getsockname gives the port the kernel picked when 0 was asked for.
  port_ = ntohs(addr.sin_port);
  // Reset so that a server can listen again after Stop.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A server that never started, or is already stopped, has nothing to tear down.
    if (listenFd_ < 0 && connections_.empty()) return;
    stopping_ = true;
    for (Connection& c : connections_) {
      // shutdown rather than close wakes a Serve thread blocked in recv or send, while the fd
      // stays with that thread, which closes it itself.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  // The accept thread is joined first, so no connection is added while the list is walked. The
  // joins run outside mutex_ because each Serve takes it before finishing.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (Connection& c : connections_) c.thread.join();
  connections_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void HttpServer::AcceptLoop() {
  while (true) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout makes the loop check stopping_ at least that often; the lock is taken only
    // after poll, so Stop is not kept waiting for it.
    int ready = ::poll(&p, 1, 50);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ReapFinished();
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    // std::list keeps c at a fixed address while other elements are erased, so the thread may hold
    // a pointer to it.
    c.thread = std::thread([this, &c] { Serve(&c); });
  }
}

void HttpServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Serve sets done under mutex_ as its last step, so this join waits at most for the thread to
    // return.
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpServer::Wait(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    stopped_.wait(lock, [this] { return stopping_; });
  } else {
    stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  // Returns false once Stop has begun, whether or not the time ran out.
  return !stopping_;
}

void HttpServer::Serve(Connection* connection) {
  ServerRequest request;
  if (ReadRequest(connection->fd, request)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(connection->fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // Left empty when getpeername fails.
    request.peerAddress = text;
    ServerResponse response = handler_(request);
    // A delayMs of 0 answers at once; a hang waits until Stop, and then no answer is sent.
    bool answer = response.hang ? Wait(-1) : Wait(response.delayMs);
    if (answer) {
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                         ReasonPhrase(response.status) + "\r\n";
      if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
      for (const std::string& line : response.extraHeaders) head += line + "\r\n";
      // A HEAD request gets the same head, Content-Length included, but no body.
      head +=
          "Content-Length: " + std::to_string(BodySize(response)) + "\r\nConnection: close\r\n\r\n";
      if (SendAll(connection->fd, head) && request.method != "HEAD")
        SendBody(connection->fd, response);
    }
  }
  // The close and the fd reset happen under mutex_, so Stop's shutdown loop never acts on a
  // descriptor number the system may already have reused.
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(connection->fd);
  connection->fd = -1;
  connection->done = true;
}

}  // namespace dudivizo::demo
