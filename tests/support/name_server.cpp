/*
 * Implements a small DNS server for tests: AnswerTo parses the single question of a query and
 * builds the reply from a name-to-IPv4 map, and NameServer binds a UDP socket on port 53 and, when
 * Answering, serves replies from a thread it owns until destruction. UseResolverConfiguration
 * bind-mounts a resolver file of the test's own over the system's, but only in a mount namespace
 * that differs from the parent's.
 */
#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace dudivizo::testing {
namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
constexpr uint8_t kNoSuchName = 3;

uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

void PutBe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

struct Question {
  std::string name;  // lower case, labels joined by "."
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t end = 0;  // just past the question in the query
};

// The one question of a query (no compression: a question never has any).
std::optional<Question> QuestionOf(const std::string& query) {
  // Replies (QR bit set in byte 2) and queries whose question count is not exactly one count as no
  // question.
  if (query.size() < kHeader || (query[2] & 0x80) != 0 || Be16(query, 4) != 1) return std::nullopt;
  Question q;
  size_t at = kHeader;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<uint8_t>(query[at]);
    // A length above 63 also rejects a compression pointer, whose top two bits are set.
    if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (size_t i = at + 1; i < at + 1 + length; ++i)
      q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[i])));
    at += 1 + length;
  }
  // The zero byte ending the name plus type and class need five bytes: for the name "a", the zero
  // sits at 14, type at 15, class at 17, and end is 19.
  if (at + 5 > query.size()) return std::nullopt;
  q.type = Be16(query, at + 1);
  q.klass = Be16(query, at + 3);
  q.end = at + 5;
  return q;
}

// Whether this process shares its mount namespace with the process that
// started it (this machine's, for a test or benchmark that made none).
bool MountsOfItsParent() {
  struct stat own {
  }, parent{};
  const std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  // If either namespace cannot be read it counts as shared, so the caller refuses.
  return ::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(parentNs.c_str(), &parent) != 0 ||
         own.st_ino == parent.st_ino;
}

}  // namespace

std::string AnswerTo(const std::string& query, const std::map<std::string, std::string>& names) {
  const std::optional<Question> q = QuestionOf(query);
  if (!q) return {};
  const auto known = names.find(q->name);
  in_addr address{};
  const bool answer = known != names.end() && q->type == kTypeA && q->klass == kClassIn &&
                      ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;
  std::string reply = query.substr(0, 2);                        // the query's id
  // The mask keeps only the opcode and RD bits of the query; 0x80 marks the message as a reply.
  reply.push_back(static_cast<char>(0x80 | (query[2] & 0x79)));  // an answer, its opcode and RD
  // The 0x80 here is RA; the low bits carry NXDOMAIN only for an unknown name, so a known name
  // asked with another type gets rcode 0 and no record.
  reply.push_back(static_cast<char>(0x80 | (known == names.end() ? kNoSuchName : 0)));
  for (uint16_t count : {1, answer ? 1 : 0, 0, 0}) PutBe16(reply, count);
  reply += query.substr(kHeader, q->end - kHeader);
  if (!answer) return reply;
  // A compression pointer to offset 12, where the question's name begins.
  reply += std::string("\xc0\x0c", 2);  // the question's name
  // The TTL goes out as two halves, 0 and 60, so 60 seconds; RDLENGTH is 4.
  for (uint16_t field : {kTypeA, kClassIn, uint16_t{0}, uint16_t{60}, uint16_t{4}})
    PutBe16(reply, field);
  reply.append(reinterpret_cast<const char*>(&address), 4);
  return reply;
}

NameServer::NameServer(Kind kind, const std::string& address,
                       std::map<std::string, std::string> names)
    : names_(std::move(names)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  // Any failure leaves fd_ at -1, so ok() is false and no thread starts.
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  // A Silent server keeps its bound socket but never reads it, so datagrams queue unanswered.
  if (kind == Answering) server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

NameServer::~NameServer() {
  if (server_.joinable()) {
    // Serve polls in 50 ms steps, so it sees the stop request within about that long; the socket
    // closes only after the thread has joined.
    server_.request_stop();
    server_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool NameServer::QuestionArrives(std::chrono::milliseconds within) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

void NameServer::Serve(const std::stop_token& stop) {
  pollfd p{fd_, POLLIN, 0};
  char buffer[512];
  while (!stop.stop_requested()) {
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The non-blocking socket is drained until recvfrom fails, with `length` reset each time since
    // recvfrom overwrites it; datagrams longer than 512 bytes are truncated.
    for (ssize_t n; (n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &length)) > 0;
         length = sizeof from) {
      const std::string reply = AnswerTo(std::string(buffer, static_cast<size_t>(n)), names_);
      // Datagrams that are no question get no reply and are not counted.
      if (reply.empty()) continue;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      ++answered_;
    }
  }
}

bool UseResolverConfiguration(const std::string& text, std::string& failure) {
  if (MountsOfItsParent()) {
    failure = "not in a mount namespace of its own: the machine's resolver is not to be touched";
    return false;
  }
  const std::string own = "/run/dudivizo-test-resolv.conf";
  std::ofstream(own) << text;
  // A link into /run leads into this namespace's empty /run: its target is
  // made there, where nothing of the machine's lives.
  std::error_code error;
  const std::filesystem::path target = std::filesystem::weakly_canonical("/etc/resolv.conf", error);
  // When /etc/resolv.conf links to a missing file under the empty private /run, an empty one is
  // made there so the bind mount has something to cover.
  if (!error && !std::filesystem::exists(target) && target.string().starts_with("/run/")) {
    std::filesystem::create_directories(target.parent_path(), error);
    std::ofstream{target};
  }
  if (error || ::mount(own.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failure = "cannot lay a resolver configuration over " + target.string() + ": " +
              (error ? error.message() : std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace dudivizo::testing
