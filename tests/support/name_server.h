#pragma once
// A name server of a test's own, on UDP port 53 of an address in a network
// namespace the test made, and the resolver configuration that points the
// process at it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace dudivizo::testing {

// Answering: a thread of its own answers every question for a name of
// `names` (lower case, no final dot, mapped to an IPv4 address): type A with
// that address, any other type with no record; a name it does not know with
// NXDOMAIN. Silent: reads nothing and answers nothing, as a name server that
// is down or cut off; the questions wait unread.
class NameServer {
 public:
  enum Kind { Answering, Silent };
  NameServer(Kind kind, const std::string& address, std::map<std::string, std::string> names = {});
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Questions answered so far.
  size_t answered() const { return answered_; }
  // Whether a question has arrived within `within` (Silent: one waits unread).
  bool QuestionArrives(std::chrono::milliseconds within) const;

 private:
  void Serve(const std::stop_token& stop);

  int fd_ = -1;
  std::map<std::string, std::string> names_;
  std::atomic<size_t> answered_{0};
  std::jthread server_;
};

// The DNS answer to `query` from `names` as NameServer answers it; empty
// when `query` is no question.
std::string AnswerTo(const std::string& query, const std::map<std::string, std::string>& names);

// Inside a mount namespace of the caller's own whose /run is a private
// tmpfs (InOwnNetwork's child, EnterOwnNetwork): /etc/resolv.conf reads
// `text` from now on, for the C library and c-ares alike. Refused (false,
// with the reason) in the machine's own mount namespace, whose resolver
// configuration a test never touches.
bool UseResolverConfiguration(const std::string& text, std::string& failure);

}  // namespace dudivizo::testing
