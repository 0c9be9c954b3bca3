/*
 * Lists network interfaces by sending one RTM_GETLINK dump request over a route netlink socket and
 * parsing each RTM_NEWLINK answer's attributes into a Link. EnumerateAdapters drops loopback and
 * labels each remaining interface with its active NetworkManager connection name, or else with a
 * kind taken from the link's IFLA_INFO_KIND, its sysfs DEVTYPE or its ARP hardware type. Switching
 * runs `ip link set` in a child with closed-off standard streams and reset signals. WaitForSetLink
 * then reaps that child.
 */
#include "adapters/adapters.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/network_manager.h"
#include "platform/file.h"

// Passed to posix_spawn so that `ip` gets this process's environment.
extern char** environ;

namespace dudivizo::adapters {
namespace {

constexpr size_t kMaxUeventBytes = 1 << 20;
// The adapter window waits for the list: NetworkManager gets a second at most.
constexpr std::chrono::milliseconds kNamesWithin{1000};

// One interface as the kernel reports it.
struct Link {
  int index = 0;
  // The ARPHRD_* hardware type, which KindOf falls back on; flags hold IFF_* bits, of which
  // IFF_LOOPBACK removes the link from the list.
  unsigned type = 0;
  unsigned flags = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND; empty for plain hardware
};

// Keeps the text up to the first NUL; with no NUL, find gives npos and substr keeps the whole
// payload.
std::string AttributeText(std::string_view payload) {
  return std::string(payload.substr(0, payload.find('\0')));
}

// Netlink data is only byte-aligned in our buffer, so headers are copied out
// rather than cast in place; a malformed length ends the walk.
template <typename Visit>
void ForEachAttribute(std::string_view data, Visit&& visit) {
  size_t offset = 0;
  while (offset + sizeof(rtattr) <= data.size()) {
    rtattr attr{};
    std::memcpy(&attr, data.data() + offset, sizeof attr);
    // rta_len counts header plus payload; one below the header size would never move the offset
    // on, and one past the data would read beyond it.
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > data.size() - offset) return;
    // NLA_TYPE_MASK strips the nested and byte-order flag bits, so a nested IFLA_LINKINFO still
    // compares equal to its plain type.
    visit(attr.rta_type & NLA_TYPE_MASK,
          data.substr(offset + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
    // Attributes start on 4-byte boundaries: an rta_len of 9 moves the offset by 12. An offset
    // aligned past the end fails the loop test.
    offset += RTA_ALIGN(attr.rta_len);
  }
}

std::optional<Link> ParseLink(std::string_view body) {
  if (body.size() < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg info{};
  std::memcpy(&info, body.data(), sizeof info);
  Link link{info.ifi_index, info.ifi_type, info.ifi_flags, {}, {}};
  // Attributes follow the ifinfomsg header padded to netlink alignment.
  ForEachAttribute(body.substr(NLMSG_ALIGN(sizeof info)),
                   [&](unsigned type, std::string_view value) {
                     if (type == IFLA_IFNAME) link.name = AttributeText(value);
                     if (type != IFLA_LINKINFO) return;
                     // IFLA_LINKINFO's payload is itself an attribute list, which holds
                     // IFLA_INFO_KIND.
                     ForEachAttribute(value, [&](unsigned inner, std::string_view innerValue) {
                       if (inner == IFLA_INFO_KIND) link.kind = AttributeText(innerValue);
                     });
                   });
  // A link without IFLA_IFNAME cannot be passed to `ip link`, so it is left out.
  if (link.name.empty()) return std::nullopt;
  return link;
}

bool SendDumpRequest(int fd, uint32_t sequence) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for every link rather than one by index.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  // A zero nl_pid addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

// The answer to one RTM_GETLINK dump; nothing when any part of it is lost
// or refused, as a partial list would silently hide an adapter.
std::optional<std::vector<Link>> ReceiveDump(int fd, uint32_t sequence) {
  std::vector<Link> links;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    // With MSG_TRUNC the real datagram length is returned even when it exceeds the buffer, so a
    // 70000-byte datagram in the 65536-byte buffer is caught below as truncated.
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0 || static_cast<size_t>(received) > buffer.size()) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel's answer counts
    const std::string_view data(buffer.data(), static_cast<size_t>(received));
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= data.size();) {
      nlmsghdr header{};
      std::memcpy(&header, data.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > data.size() - offset) {
        return std::nullopt;
      }
      const std::string_view body =
          data.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
      offset += NLMSG_ALIGN(header.nlmsg_len);
      // Messages answering another sequence number are skipped.
      if (header.nlmsg_seq != sequence) continue;
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header.nlmsg_type == NLMSG_DONE) {
        // NLMSG_DONE may carry an int error code; a negative one means the dump failed.
        int status = 0;
        if (body.size() >= sizeof status) std::memcpy(&status, body.data(), sizeof status);
        if (status < 0) return std::nullopt;
        return links;
      }
      if (header.nlmsg_type != RTM_NEWLINK) continue;
      if (std::optional<Link> link = ParseLink(body)) links.push_back(std::move(*link));
    }
  }
}

std::optional<std::vector<Link>> DumpLinks() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Each socket sends exactly one request, so a fixed sequence number identifies its answer.
  constexpr uint32_t kSequence = 1;
  std::optional<std::vector<Link>> links;
  if (SendDumpRequest(fd, kSequence)) links = ReceiveDump(fd, kSequence);
  ::close(fd);
  return links;
}

template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    // With no newline left, find gives npos and the rest of the text is the last line.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    // Drops the line and its newline; the min stops at the end after a final line with no newline.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::string ReadText(const std::string& path) {
  platform::FileContents file = platform::ReadFileBytes(path, kMaxUeventBytes);
  return file.status == platform::ReadStatus::Ok ? std::move(file.bytes) : std::string();
}

// sysfs shows the namespace it was mounted in, which need not be ours: the
// entry counts only when it describes the same interface index.
std::string DeviceType(const Link& link) {
  std::string devtype;
  bool sameIndex = false;
  ForEachLine(ReadText("/sys/class/net/" + link.name + "/uevent"), [&](std::string_view line) {
    // The uevent file is kept only if its IFINDEX line equals this link's index.
    if (line == "IFINDEX=" + std::to_string(link.index)) sameIndex = true;
    if (line.starts_with("DEVTYPE=")) devtype = line.substr(std::strlen("DEVTYPE="));
  });
  return sameIndex ? devtype : std::string();
}

std::string KindOf(const Link& link) {
  if (!link.kind.empty()) return link.kind;
  // The order is the link's own kind (e.g. "veth"), then sysfs DEVTYPE (e.g. "wlan"), then the ARP
  // type.
  if (std::string devtype = DeviceType(link); !devtype.empty()) return devtype;
  switch (link.type) {
    case ARPHRD_ETHER:
      return "ethernet";
    case ARPHRD_PPP:
      return "ppp";
    case ARPHRD_INFINIBAND:
      return "infiniband";
    default:
      return "other";
  }
}

// Spawns `ip` with `argv` from where the system keeps it: a PATH of the
// user's choosing must not pick the program that runs with the guard's rights.
pid_t SpawnIp(std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor above standard error in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The caller's thread may block or ignore signals that `ip` must not inherit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error = ENOENT;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip"}) {
    // /sbin/ip is tried only when /usr/sbin/ip does not exist; any other spawn error ends the
    // search.
    if (error == ENOENT) {
      error = ::posix_spawn(&pid, path, &actions, &attributes, argv.data(), environ);
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : 0;
}

}  // namespace

std::vector<AdapterInfo> EnumerateAdapters() {
  std::optional<std::vector<Link>> links = DumpLinks();
  if (!links) return {};
  // Sorting by index gives the window a stable order, whatever order the kernel sent.
  std::stable_sort(links->begin(), links->end(),
                   [](const Link& a, const Link& b) { return a.index < b.index; });
  std::erase_if(*links, [](const Link& link) { return (link.flags & IFF_LOOPBACK) != 0; });
  const std::map<std::string, std::string> names =
      links->empty() ? std::map<std::string, std::string>() : ActiveConnectionNames(kNamesWithin);
  std::vector<AdapterInfo> adapters;
  for (const Link& link : *links) {
    const auto named = names.find(link.name);
    // The NetworkManager connection name wins over the derived kind; connectionName is always the
    // interface name.
    adapters.push_back({named != names.end() ? named->second : KindOf(link), link.name});
  }
  return adapters;
}

pid_t StartSetLink(const std::string& name, bool up) {
  // A NUL inside would cut the argument short and name another interface.
  if (name.empty() || name.find('\0') != std::string::npos) return 0;
  // argv points into these strings, so they must stay alive until the spawn has returned.
  std::array<std::string, 6> words{"ip", "link", "set", "dev", name, up ? "up" : "down"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return SpawnIp(argv);
}

int WaitForSetLink(pid_t pid) {
  // waitpid reads 0 and -1 as "any child", which would reap someone else's.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t ended = 0;
  do {
    // Retried after a signal interrupts the wait, so the child is still reaped.
    ended = ::waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  // A child ended by a signal has no exit status and gives -1.
  if (ended != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace dudivizo::adapters
