/*
 * Answers the demo service's HTTP endpoints. HttpServer calls Handle on each connection's own
 * thread. Handle counts the request, copies that endpoint's Behaviour and builds the normal answer
 * through SignIn, NodeList or IpInfo. It then overlays the status, delay, hang, padding and reset
 * that the Behaviour asks for. Tunnel records which catalogue node a simulated link runs through,
 * and IpInfo reports that node's current exit address until the next Tunnel call. Setters and
 * handler threads share the catalogue, behaviours and tunnel state under mutex_, while request
 * counts are atomics read without it.
 */
#include "demo_service.h"

#include "platform/gbk.h"
#include "platform/text.h"
#include "service/json_document.h"

namespace dudivizo::demo {
namespace {

// Wraps UTF-8 JSON text as a GBK body with a matching charset; the sign-in answer uses this, while
// the node list body is converted once in SetNodes instead.
ServerResponse GbkJson(const std::string& utf8) {
  ServerResponse r;
  r.contentType = "application/json; charset=gbk";
  r.body = platform::Utf8ToGbk(utf8);
  return r;
}

// An SSTP server is dialled as "domain:4433"; the node is the domain.
std::string_view WithoutPort(std::string_view server) {
  size_t colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) return server;
  for (char c : server.substr(colon + 1)) {
    if (c < '0' || c > '9') return server;
  }
  return server.substr(0, colon);
}

}  // namespace

DemoService::DemoService()
    : accounts_(StandardAccounts()),
      server_([this](const ServerRequest& request) { return Handle(request); }) {
  SetNodes(StandardCatalogue());
}

// Stop joins every connection thread before any member is destroyed, so no Handle call is still
// using the catalogue or mutex_ when they go.
DemoService::~DemoService() { Stop(); }

bool DemoService::Start(uint16_t port, const std::string& address) {
  address_ = address;
  return server_.Start(address, port);
}

void DemoService::Stop() { server_.Stop(); }

// The port part is 0 until Start has succeeded.
std::string DemoService::Host() const { return address_ + ":" + std::to_string(server_.port()); }

void DemoService::SetBehaviour(Endpoint endpoint, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_[static_cast<size_t>(endpoint)] = behaviour;
}

void DemoService::SetBehaviourForAll(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_.fill(behaviour);
}

void DemoService::SetNodes(std::vector<DemoNode> nodes) {
  // The GBK conversion runs before the lock is taken, so handler threads are not held up; nodes_
  // and nodeListBody_ are then replaced together, so a node list answer always matches the
  // catalogue that Tunnel searches.
  std::string body = platform::Utf8ToGbk(NodeListJson(nodes));
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_ = std::move(nodes);
  nodeListBody_ = std::move(body);
}

void DemoService::SetPublicAddress(std::string address, std::string location) {
  std::lock_guard<std::mutex> lock(mutex_);
  publicAddress_ = std::move(address);
  publicLocation_ = std::move(location);
}

// Reads the atomic without mutex_; unknown paths and /demo/tunnel are never counted.
int DemoService::RequestCount(Endpoint endpoint) const {
  return requests_[static_cast<size_t>(endpoint)].load();
}

std::string DemoService::TunnelNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnel_ ? tunnel_->domain : std::string();
}

ServerResponse DemoService::Handle(const ServerRequest& request) {
  // Demo-only: not an endpoint of the real service, so no misbehaviour applies.
  if (request.path == "/demo/tunnel") return Tunnel(request);
  int which;
  if (request.path == "/userinfo/") {
    which = static_cast<int>(Endpoint::SignIn);
  } else if (request.path == "/serverlistpc_rare/") {
    which = static_cast<int>(Endpoint::NodeList);
  } else if (request.path == "/ipinfohtml/") {
    which = static_cast<int>(Endpoint::IpInfo);
  } else {
    // Unknown paths answer 404 before any counting, and no Behaviour applies to them.
    ServerResponse missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }
  // Counted before the Behaviour is applied, so a hung, empty or malformed answer still counts as
  // one request.
  requests_[static_cast<size_t>(which)]++;
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so a SetBehaviour call during a slow answer affects only later
    // requests.
    behaviour = behaviours_[static_cast<size_t>(which)];
  }
  ServerResponse response;
  if (behaviour.malformed) {
    response.contentType = "text/html";
    response.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  } else if (!behaviour.empty) {
    switch (static_cast<Endpoint>(which)) {
      case Endpoint::SignIn:
        response = SignIn(request);
        break;
      case Endpoint::NodeList:
        response = NodeList();
        break;
      case Endpoint::IpInfo:
        response = IpInfo(request);
        break;
    }
  }
  // Empty wins over malformed: with both set, the 502 page is cleared too. The status and
  // transport settings below always replace what the endpoint built, so a status of 500 still
  // carries a sign-in body.
  if (behaviour.empty) response.body.clear();
  response.status = behaviour.status;
  response.delayMs = behaviour.delayMs;
  response.hang = behaviour.hang;
  // A bodyBytes smaller than the body has no effect, since the server sends the larger of the two.
  response.paddedBytes = behaviour.bodyBytes;
  response.resetMidBody = behaviour.resetMidBody;
  return response;
}

ServerResponse DemoService::SignIn(const ServerRequest& request) {
  std::string user = platform::GbkToUtf8(PercentDecode(request.QueryValue("user")));
  std::string password = platform::GbkToUtf8(PercentDecode(request.QueryValue("password")));
  service::JsonDocument answer;
  const DemoAccount* account = nullptr;
  // No break: when user names repeat, the last matching account is the one checked.
  for (const DemoAccount& a : accounts_) {
    if (a.user == user) account = &a;
  }
  // The type check comes first, so a wrong type answers 400 even for a valid account.
  if (request.QueryValue("type") != "vidir") {
    answer.setInt("code", 400);
    answer.setText("msg", "参数错误");
  } else if (account == nullptr || account->password != password) {
    answer.setInt("code", 102);
    answer.setText("msg", "账号或密码错误");
  } else if (account->refusalCode != 100) {
    answer.setInt("code", account->refusalCode);
    answer.setText("msg", account->refusal);
  } else {
    answer.setInt("code", 100);
    answer.setText("msg", "登录成功");
    service::JsonDocument data;
    data.setText("username", account->user);
    data.setText("expiretime", account->expireTime);
    data.setInt("maxdevice", 2);
    answer.setJson("data", data.toText());
  }
  return GbkJson(answer.toText());
}

ServerResponse DemoService::NodeList() {
  ServerResponse r;
  r.contentType = "application/json; charset=gbk";
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the prebuilt GBK text, so the lock is held only for a string copy, not for building
  // JSON.
  r.body = nodeListBody_;
  return r;
}

ServerResponse DemoService::IpInfo(const ServerRequest& request) {
  std::string address, location;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tunnel_) {
      address = tunnelAddress_;
      location = LocationOf(*tunnel_);
    } else {
      address = publicAddress_.empty() ? request.peerAddress : publicAddress_;
      location = publicLocation_;
    }
  }
  ServerResponse r;
  r.contentType = "text/html; charset=utf-8";
  // The address and location go between the <ip> and <pos> tags unescaped; this page is UTF-8,
  // unlike the GBK JSON answers.
  r.body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>IP</title></head><body>"
      "<p>您的IP：<ip>" +
      address + "</ip></p><p>归属地：<pos>" + location + "</pos></p></body></html>";
  return r;
}

// An unknown domain clears the tunnel as well: a link through a node the
// catalogue lacks shows nothing of an earlier one.
ServerResponse DemoService::Tunnel(const ServerRequest& request) {
  std::string server = PercentDecode(request.QueryValue("server"));
  std::string_view domain = WithoutPort(platform::Trim(server));
  ServerResponse r;
  std::lock_guard<std::mutex> lock(mutex_);
  tunnel_.reset();
  for (const DemoNode& node : nodes_) {
    if (!domain.empty() && platform::EqualsIgnoreAsciiCase(node.domain, domain)) {
      tunnel_ = node;
      // dials_ counts links per domain with a post-increment: the first link through a node gets
      // dial 0 (its own address), the second gets dial 1, and so on round the exits.
      tunnelAddress_ = ExitAddress(node, dials_[node.domain]++);
      break;
    }
  }
  // An empty server clears the tunnel and answers 200 with an empty body; the success body is the
  // catalogue's spelling of the domain.
  if (!domain.empty() && !tunnel_) {
    r.status = 404;
    r.body = "unknown node";
  } else {
    r.body = tunnel_ ? tunnel_->domain : std::string();
  }
  return r;
}

}  // namespace dudivizo::demo
