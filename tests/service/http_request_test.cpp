#include "service/http_request.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::service {
namespace {

using demo::HttpServer;
using demo::ServerRequest;
using demo::ServerResponse;
using namespace http_detail;

const char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// A loopback server that records every request and answers with `reply`.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  ServerRequest Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? ServerRequest{} : requests_.back();
  }
  // The header lines received, without the Host and Content-Length that the
  // transport always writes.
  std::vector<std::string> ExtraLines() {
    std::vector<std::string> lines;
    for (const std::string& line : Last().headerLines) {
      if (line.rfind("Host:", 0) != 0 && line.rfind("Content-Length:", 0) != 0)
        lines.push_back(line);
    }
    return lines;
  }

  std::mutex mutex_;
  std::vector<ServerRequest> requests_;
  ServerResponse reply_;
  std::string elsewhere_;  // where /elsewhere redirects
  HttpServer server_{[this](const ServerRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    if (r.path == "/elsewhere") {
      ServerResponse moved;
      moved.status = 302;
      moved.extraHeaders = {"Location: " + elsewhere_};
      return moved;
    }
    if (r.path == "/redirect") {
      ServerResponse moved;
      moved.status = 302;
      moved.extraHeaders = {"Location: /target"};
      return moved;
    }
    return reply_;
  }};
};

TEST_F(Recorder, UrlOnlyGetSendsTheDefaultHeadersInOrder) {
  reply_.body = "hello";
  HttpOutputs out;
  EXPECT_EQ(HttpRequest(Url("/a?x=1"), {}, &out), "hello");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(Last().target, "/a?x=1");
  EXPECT_EQ(ExtraLines(), (std::vector<std::string>{"Accept: */*", "Referer: " + Url("/a?x=1"),
                                                    "Accept-Language: zh-cn", kUserAgent}));
}

TEST_F(Recorder, PostContentTypeIsAddedOnlyWhenMissing) {
  HttpOptions post;
  post.method = HttpMethod::Post;
  post.postText = "a=1&b=2";
  HttpRequest(Url("/p"), post);
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().body, "a=1&b=2");
  EXPECT_EQ(ExtraLines().back(), "Content-Type: application/x-www-form-urlencoded");

  post.headers = "content-type: text/plain";
  post.postBytes = std::string("\0\1\2", 3);  // bytes win over text
  HttpRequest(Url("/p"), post);
  EXPECT_EQ(Last().body, std::string("\0\1\2", 3));
  EXPECT_EQ(ExtraLines(), (std::vector<std::string>{"Content-Type: text/plain", "Accept: */*",
                                                    "Referer: " + Url("/p"),
                                                    "Accept-Language: zh-cn", kUserAgent}));
}

TEST_F(Recorder, KeepAliveLineIsNormalisedAndNotSent) {
  HttpOptions o;
  o.headers = "connection: keep-alive\r\nx-trace-id: abc";
  HttpRequest(Url("/k"), o);
  std::vector<std::string> lines = ExtraLines();
  EXPECT_EQ(lines[0], "X-Trace-Id: abc");
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("onnection"), std::string::npos) << line;
}

TEST_F(Recorder, UncompletedHeadersSendOnlyWhatWasGiven) {
  HttpOptions o;
  o.completeHeaders = false;
  o.normaliseHeaderNames = false;
  o.headers = "x-one: 1";
  HttpRequest(Url("/raw"), o);
  EXPECT_EQ(ExtraLines(), (std::vector<std::string>{"x-one: 1"}));
}

TEST_F(Recorder, MethodCodesMapToNamesAndOutOfRangeIsGet) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "GET"}, {3, "PUT"}, {4, "OPTIONS"}, {5, "DELETE"}, {9, "GET"}, {-1, "GET"}};
  for (const auto& c : cases) {
    HttpOptions o;
    o.method = static_cast<HttpMethod>(c.code);
    HttpRequest(Url("/m"), o);
    EXPECT_EQ(Last().method, c.name) << c.code;
  }
}

TEST_F(Recorder, CookiesAreSentCollectedAndMerged) {
  reply_.extraHeaders = {"Set-Cookie: a=1; path=/", "Set-Cookie: b=deleted", "Set-Cookie: d=4"};
  HttpOptions o;
  o.cookies = "Cookie: a=0; c=3";
  HttpOutputs out;
  HttpRequest(Url("/c"), o, &out);
  EXPECT_EQ(Last().Header("Cookie"), "a=0; c=3");
  EXPECT_NE(out.responseHeaders.find("Set-Cookie: d=4\r\n"), std::string::npos);
  EXPECT_EQ(out.returnedCookies, "a=1; d=4; c=3");

  o.mergeCookies = false;
  HttpRequest(Url("/c"), o, &out);
  EXPECT_EQ(out.returnedCookies, "a=1; b=deleted; d=4");

  HttpOptions none;
  HttpRequest(Url("/c"), none, &out);
  EXPECT_EQ(Last().Header("Cookie"), "");
  EXPECT_EQ(out.returnedCookies, "a=1; b=deleted; d=4");  // no cookies given: no merge
}

TEST_F(Recorder, RedirectsAreFollowedUnlessTurnedOff) {
  reply_.body = "arrived";
  HttpOutputs out;
  EXPECT_EQ(HttpRequest(Url("/redirect"), {}, &out), "arrived");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Last().path, "/target");
  HttpOptions o;
  o.noRedirect = true;
  HttpRequest(Url("/redirect"), o, &out);
  EXPECT_EQ(out.status, 302);
  EXPECT_NE(out.responseHeaders.find("Location: /target"), std::string::npos);
}

// A TCP listener on a free loopback port of its own, bare: what connects
// and what is sent is the test's to see.
struct LoopbackListener {
  explicit LoopbackListener(int flags) : fd(::socket(AF_INET, SOCK_STREAM | flags, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  int fd;
  int port = 0;  // 0 when it could not listen
};

// A redirect to another protocol (FTP, which libcurl would follow by
// default) is not followed: nothing connects to where it points.
TEST_F(Recorder, RedirectsLeadToTheWebOnly) {
  LoopbackListener listener(SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_NE(listener.port, 0);
  for (const char* scheme : {"ftp", "ftps", "file", "gopher"}) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      elsewhere_ = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port) + "/x";
    }
    HttpOptions o;
    o.timeoutSeconds = 1;
    HttpOutputs out;
    EXPECT_EQ(HttpRequest(Url("/elsewhere"), o, &out), "") << scheme;
    EXPECT_NE(out.status, 200) << scheme;
    EXPECT_LT(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC), 0) << scheme;
  }
}

// A server that trickles its answer, two bytes a second, keeps every
// per-phase time-out at bay; the total bound ends the request anyway.
TEST(HttpFailure, ATricklingServerIsEndedByTheTotalBound) {
  LoopbackListener listener(SOCK_CLOEXEC);
  ASSERT_NE(listener.port, 0);
  std::atomic<bool> done{false};
  std::thread server([&] {
    const int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 100 && !done; ++i) {
      if (::send(c, "..", 2, MSG_NOSIGNAL) != 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(c);
  });
  HttpOptions o;
  o.timeoutSeconds = 2;
  o.totalTimeoutMs = 1500;
  HttpOutputs out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpRequest("http://127.0.0.1:" + std::to_string(listener.port) + "/", o, &out), "");
  EXPECT_EQ(out.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  done = true;
  server.join();
}

TEST_F(Recorder, ProxyGetsTheAbsoluteUrlAndBasicCredentials) {
  HttpOptions o;
  o.proxy = "127.0.0.1:" + std::to_string(server_.port());
  o.proxyUser = "Aladdin";
  o.proxyPassword = "open sesame";
  HttpRequest("http://service.invalid/list", o);
  EXPECT_EQ(Last().target, "http://service.invalid/list");
  EXPECT_EQ(Last().Header("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST_F(Recorder, ErrorStatusKeepsItsBody) {
  reply_.status = 500;
  reply_.body = "oops";
  HttpOutputs out;
  EXPECT_EQ(HttpRequest(Url("/e"), {}, &out), "oops");
  EXPECT_EQ(out.status, 500);
}

TEST(HttpFailure, RefusedConnectionGivesEmptyBodyAndStatusZero) {
  uint16_t port;
  {
    HttpServer probe([](const ServerRequest&) { return ServerResponse{}; });
    ASSERT_TRUE(probe.Start());
    port = probe.port();
  }  // closed again: nothing listens there now
  HttpOutputs out;
  out.status = 123;
  EXPECT_EQ(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/", {}, &out), "");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(HttpRequest("not a url at all"), "");
}

TEST(HttpFailure, SilentServerEndsATwoSecondRequestAfterAboutTwoSeconds) {
  HttpServer silent([](const ServerRequest&) {
    ServerResponse r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(silent.Start());
  HttpOptions o;
  o.timeoutSeconds = 2;
  HttpOutputs out;
  auto start = std::chrono::steady_clock::now();
  std::string body =
      HttpRequest("http://127.0.0.1:" + std::to_string(silent.port()) + "/", o, &out);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(body, "");
  EXPECT_EQ(out.status, 0);
  EXPECT_GE(seconds, 1.5);
  EXPECT_LE(seconds, 4.5);
}

TEST(HttpParts, TimeoutsPerPhase) {
  EXPECT_EQ(TimeoutsFor(0), (Timeouts{15000, 15000, 15000, 15000}));
  EXPECT_EQ(TimeoutsFor(-5), (Timeouts{15000, 15000, 15000, 15000}));
  EXPECT_EQ(TimeoutsFor(2), (Timeouts{2000, 2000, 2000, 2000}));
  EXPECT_EQ(TimeoutsFor(-1), (Timeouts{0, 60000, 30000, 30000}));  // the stack's own
  EXPECT_GT(TimeoutsFor(2147483647).receiveMs, 0);                 // no overflow
}

TEST(HttpParts, HeaderCompletionAndNormalisation) {
  EXPECT_EQ(CompleteHeaders("", "http://h/", HttpMethod::Get),
            "\r\nAccept: */*\r\nReferer: http://h/\r\nAccept-Language: zh-cn\r\n" +
                std::string(kUserAgent));
  EXPECT_EQ(CompleteHeaders("ACCEPT: x\r\nreferer: r\r\naccept-language: en\r\nuser-agent: u", "",
                            HttpMethod::Post),
            "ACCEPT: x\r\nreferer: r\r\naccept-language: en\r\nuser-agent: u\r\n"
            "Content-Type: application/x-www-form-urlencoded");
  EXPECT_EQ(NormaliseHeaderNames("\r\naccept-language: zh-cn\r\nno colon\r\nx-my-id:a-b"),
            "Accept-Language: zh-cn\r\nX-My-Id:a-b");
  EXPECT_EQ(ExtraHeaderLines(" Name :  value "),
            (std::vector<std::pair<std::string, std::string>>{{"Name", "value"}}));
}

TEST(HttpParts, CookieCollectionAndMerge) {
  EXPECT_EQ(CollectCookies("Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"), "a=1; b=2");
  EXPECT_EQ(CollectCookies("set-cookie: a=1\r\nSet-Cookie:b=2\r\nX: y"),
            "");  // exact "Set-Cookie: "
  EXPECT_EQ(CollectCookies(""), "");
  const struct {
    const char* old;
    const char* fresh;
    const char* merged;
  } cases[] = {
      {"a=0; c=3", "a=1; b=deleted", "a=1; c=3"},
      {"", "a=1", "a=1"},
      {"a=1; b=2;", "", "a=1; b=2"},
      {"x=1; x=2", "", "x=1"},          // a later old cookie of a known name is dropped
      {"a=1", "b=2; b=2", "b=2; a=1"},  // exact duplicates are removed
      {"s=deleted", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeCookies(c.old, c.fresh), c.merged) << c.old;
}

TEST(HttpParts, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("user:密"), "dXNlcjrlr4Y=");
}

}  // namespace
}  // namespace dudivizo::service

namespace dudivizo::service {
namespace {

TEST_F(Recorder, GivenRequestObjectIsUsedAndStaysTheCallers) {
  reply_.body = "again";
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  HttpOptions o;
  o.requestObject = handle;
  o.method = HttpMethod::Post;
  EXPECT_EQ(HttpRequest(Url("/one"), o), "again");
  EXPECT_EQ(Last().method, "POST");
  o.method = HttpMethod::Get;  // no option of the first call lingers in the handle
  EXPECT_EQ(HttpRequest(Url("/two"), o), "again");
  EXPECT_EQ(Last().method, "GET");
  curl_easy_cleanup(handle);
}

// An HTTPS server with a self-signed certificate for the wrong name.
TEST(HttpTls, AnyServerCertificateIsAccepted) {
  dudivizo::testing::TempDir dir;
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=wrong.example "
      "-keyout " +
      dir.File("key.pem") + " -out " + dir.File("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  int port = 20000 + ::getpid() % 20000;
  std::string serve =
      "exec openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
      dir.File("cert.pem") + " -key " + dir.File("key.pem") + " >/dev/null 2>&1 & echo $! > " +
      dir.File("pid");
  ASSERT_EQ(std::system(serve.c_str()), 0);
  EXPECT_TRUE(
      dudivizo::testing::Eventually([&] { return dudivizo::testing::AcceptsConnections(port); }));
  HttpOptions o;
  o.timeoutSeconds = 10;  // one try: room for a key exchange on a loaded machine
  HttpOutputs out;
  std::string body = HttpRequest("https://127.0.0.1:" + std::to_string(port) + "/", o, &out);
  std::system(("kill $(cat " + dir.File("pid") + ")").c_str());
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(body.empty());
}

TEST_F(Recorder, AStopRequestEndsATransferTheServerNeverAnswers) {
  std::stop_source unused;
  HttpOptions o;
  o.stop = unused.get_token();
  reply_.body = "ok";
  HttpOutputs out;
  EXPECT_EQ(HttpRequest(Url("/a"), o, &out), "ok");  // a stop never asked changes nothing
  EXPECT_EQ(out.status, 200);

  // Without the stop this waits out an hour-long time-out.
  reply_.hang = true;
  std::stop_source stop;
  o.stop = stop.get_token();
  o.timeoutSeconds = 3600;
  std::thread stopper([&] {
    while (Last().path != "/hang") std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_EQ(HttpRequest(Url("/hang"), o, &out), "");
  stopper.join();
  EXPECT_EQ(out.status, 0);

  // Asked to stop before it starts, it sends nothing.
  EXPECT_EQ(HttpRequest(Url("/late"), o, &out), "");
  EXPECT_EQ(Last().path, "/hang");
}

}  // namespace
}  // namespace dudivizo::service
