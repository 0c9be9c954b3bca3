/*
 * Sends HTTP requests through libcurl and hands back the body, the response headers, the status
 * and the cookies a server set. The http_detail helpers are pure text functions. One group shapes
 * the request: method name, time-outs, default headers, capitalised header names, header lines,
 * Base64 proxy credentials. Another digests the response: header collection across redirects,
 * Set-Cookie extraction, cookie merging. HttpRequest configures an easy handle (the caller's,
 * reset, or a fresh one), builds a HeaderList, and runs it in Perform inside a private multi
 * handle so a stop_token can abort it. The callbacks fill a Transfer that lives in HttpRequest's
 * frame, which then fills HttpOutputs.
 */
#include "service/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/text.h"

namespace dudivizo::service {

using platform::EqualsIgnoreAsciiCase;
using platform::FindIgnoreAsciiCase;
using platform::Split;
using platform::Trim;

namespace http_detail {

namespace {

// MethodName indexes its table by the enum value, so this range check keeps any other value from
// reading past the eight names.
bool KnownMethod(HttpMethod method) {
  return method >= HttpMethod::Get && method <= HttpMethod::Connect;
}

}  // namespace

const char* MethodName(HttpMethod method) {
  static const char* const kNames[] = {"GET",     "POST",   "HEAD",  "PUT",
                                       "OPTIONS", "DELETE", "TRACE", "CONNECT"};
  // An unknown method is named "GET".
  return KnownMethod(method) ? kNames[static_cast<int>(method)] : kNames[0];
}

// Seconds to four millisecond limits (resolve, connect, send, receive). -1 gives the defaults;
// zero or any other negative gives 15 s each; a positive value is scaled, e.g. 20 gives 20000 for
// all four.
Timeouts TimeoutsFor(int timeoutSeconds) {
  if (timeoutSeconds == -1) {
    // The request object's own defaults: no resolve limit, 60 s to connect,
    // 30 s for each send and each receive.
    return {0, 60'000, 30'000, 30'000};
  }
  int ms = 15'000;
  // Above 2,000,000 s the product would near int's limit, so the value is pinned at 2,000,000,000
  // ms; e.g. 3,000,000 gives 2e9 rather than an overflow.
  if (timeoutSeconds > 0) ms = timeoutSeconds > 2'000'000 ? 2'000'000'000 : timeoutSeconds * 1000;
  return {ms, ms, ms, ms};
}

// Each default is added only when its name occurs nowhere in the text (case-insensitive substring,
// so a name inside another header's value also counts). Every added line starts with CR LF, so an
// empty input yields a leading empty line, which ExtraHeaderLines skips. The request URL becomes
// the Referer.
std::string CompleteHeaders(std::string headers, const std::string& url, HttpMethod method) {
  auto lacks = [&](std::string_view name) {
    return FindIgnoreAsciiCase(headers, name) == std::string::npos;
  };
  if (lacks("Accept:")) headers += "\r\nAccept: */*";
  if (lacks("Referer:")) headers += "\r\nReferer: " + url;
  if (lacks("Accept-Language:")) headers += "\r\nAccept-Language: zh-cn";
  if (lacks("User-Agent:"))
    headers += "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  if (method == HttpMethod::Post && lacks("Content-Type:"))
    headers += "\r\nContent-Type: application/x-www-form-urlencoded";
  return headers;
}

// Capitalises the first ASCII letter of each hyphen-separated part of every header name, leaving
// other letters as they are: "x-forwarded-for: a" gives "X-Forwarded-For: a". Lines without a
// colon, blank ones included, are dropped.
std::string NormaliseHeaderNames(std::string_view headers) {
  auto capitalise = [](std::string& part) {
    if (!part.empty() && part[0] >= 'a' && part[0] <= 'z')
      part[0] = static_cast<char>(part[0] - 32);
  };
  std::string out;
  bool first = true;
  for (const std::string& line : Split(headers, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> parts = Split(line.substr(0, colon), "-");
    std::string name;
    for (size_t i = 0; i < parts.size(); ++i) {
      capitalise(parts[i]);
      if (i > 0) name += '-';
      name += parts[i];
    }
    if (!first) out += "\r\n";
    first = false;
    out += name;
    // Appends from the colon on, so the colon and value are kept byte for byte.
    out.append(line, colon);
  }
  return out;
}

// Header text to trimmed (name, value) pairs, skipping lines without a colon or with an empty
// name.
std::vector<std::pair<std::string, std::string>> ExtraHeaderLines(std::string_view headers) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto add = [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = Trim(line.substr(0, colon));
    if (name.empty()) return;
    lines.emplace_back(name, Trim(line.substr(colon + 1)));
  };
  // Text without CR LF is taken as one header line; only the multi-line path below leaves out
  // "Connection: keep-alive".
  if (headers.find("\r\n") == std::string_view::npos) {
    add(headers);
    return lines;
  }
  for (const std::string& line : Split(headers, "\r\n")) {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // The comparison is exact, so a differently cased "Connection: Keep-Alive" is kept.
    if (colon != std::string::npos &&
        Trim(std::string_view(line).substr(0, colon)) == "Connection" &&
        Trim(std::string_view(line).substr(colon + 1)) == "keep-alive") {
      continue;
    }
    add(line);
  }
  return lines;
}

// Joins the name=value part of every "Set-Cookie: " line (exact case) with "; ", attributes after
// the first ";" dropped: "Set-Cookie: a=1; Path=/" and "Set-Cookie: b=2" give "a=1; b=2".
std::string CollectCookies(std::string_view responseHeaders) {
  static constexpr std::string_view kPrefix = "Set-Cookie:";
  std::string cookies;
  for (const std::string& line : Split(responseHeaders, "\r\n")) {
    size_t sep = line.find(": ");
    if (sep == std::string::npos || std::string_view(line).substr(0, sep) != "Set-Cookie") continue;
    std::string cookie;
    if (line.find(';') == std::string::npos) {
      cookie = Trim(platform::ReplaceAll(line, kPrefix, ""));
    } else {
      // The line begins with "Set-Cookie:" here, so start falls just past its colon and end is the
      // first ";".
      size_t start = line.find(kPrefix) + kPrefix.size();
      size_t end = line.find(';', start);
      cookie = Trim(std::string_view(line).substr(start, end - start));
    }
    cookies += cookie + "; ";
  }
  if (cookies.size() >= 2) cookies.resize(cookies.size() - 2);
  return cookies;
}

namespace {

// Splits a cookie list at "; " after trimming it, leaving out empty items.
std::vector<std::string> CookieItems(std::string_view cookies) {
  std::string text(Trim(cookies));
  // A trailing ";" gets a space so the last item splits off cleanly: "a=1;" gives "a=1" and an
  // empty item, which is dropped.
  if (!text.empty() && text.back() == ';') text += ' ';
  std::vector<std::string> items;
  for (std::string& item : Split(text, "; ")) {
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// The trimmed text before the first "=", or the whole item when it has none.
std::string_view CookieName(std::string_view item) { return Trim(item.substr(0, item.find('='))); }

}  // namespace

// New items come first, then old items whose name no new item carries; items ending in "=deleted"
// and exact duplicates are then dropped. Old "a=1; b=2" with new "b=3; c=deleted" merge to "b=3;
// c=deleted; a=1" and come out as "b=3; a=1". A deleted new cookie still hides an old one of the
// same name.
std::string MergeCookies(std::string_view oldCookies, std::string_view newCookies) {
  std::vector<std::string> merged = CookieItems(newCookies);
  for (std::string& item : CookieItems(oldCookies)) {
    bool known = std::any_of(merged.begin(), merged.end(), [&](const std::string& n) {
      return CookieName(n) == CookieName(item);
    });
    if (!known) merged.push_back(std::move(item));
  }
  std::vector<std::string> kept;
  for (std::string& item : merged) {
    bool deleted = item.size() >= 8 && item.compare(item.size() - 8, 8, "=deleted") == 0;
    if (deleted || std::find(kept.begin(), kept.end(), item) != kept.end()) continue;
    kept.push_back(std::move(item));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "; ";
    out += kept[i];
  }
  return out;
}

// Standard Base64 with "=" padding: "ab" gives "YWI=", "a" gives "YQ==", empty input gives "".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    // A third character exists only when two bytes remain.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A status line drops everything gathered before it, so after redirects or interim responses only
// the final response's header lines remain, each ending in CR LF; the blank line ending a header
// block is ignored.
void AddResponseHeaderLine(std::string& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();  // a new response begins (redirect or interim)
  } else if (!line.empty()) {
    headers.append(line).append("\r\n");
  }
}

}  // namespace http_detail

namespace {

using namespace http_detail;

// Request headers in the order they were set; setting a header again
// replaces its value in place.
class HeaderList {
 public:
  // A repeated name, in any letter case, keeps its first position and first spelling; only the
  // value changes.
  void Set(std::string name, std::string value) {
    for (auto& [n, v] : entries_) {
      if (EqualsIgnoreAsciiCase(n, name)) {
        v = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool Has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return EqualsIgnoreAsciiCase(e.first, name); });
  }
  // A curl header list; an empty value is sent as an empty header rather
  // than removing one of curl's own.
  curl_slist* ToCurl() const {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : entries_) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    return list;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The state OnBody and OnHeader share through libcurl's user pointer, alive for one HttpRequest
// call.
struct Transfer {
  std::string body;
  std::string headers;  // header lines of the latest response
  size_t maxBody = 0;   // 0: no bound
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // With maxBody 1000, 900 bytes held and a 200-byte chunk, 1100 exceeds the bound and 0 is
  // returned; libcurl then fails the transfer and HttpRequest discards the partial body.
  if (transfer->maxBody > 0 && transfer->body.size() + n > transfer->maxBody) return 0;  // fails it
  transfer->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  AddResponseHeaderLine(static_cast<Transfer*>(user)->headers,
                        std::string_view(data, size * count));
  return size * count;
}

// The resolve limit is added to the connect limit because libcurl's connect time-out also covers
// name resolution: 20 s each gives 40000 ms to connect; the -1 defaults give 60000.
void ApplyTimeouts(CURL* curl, const Timeouts& t) {
  long connect = t.connectMs;
  if (t.resolveMs > 0 && t.connectMs > 0) connect = static_cast<long>(t.resolveMs) + t.connectMs;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect);
  // Send and receive time-outs limit each wait for data, not the whole
  // transfer: the transfer fails once no byte moved for that long.
  int idleMs = std::max(t.sendMs, t.receiveMs);
  if (idleMs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The idle limit is rounded up to whole seconds: 1500 ms gives 2 s of less than one byte per
    // second before the transfer fails.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((idleMs + 999) / 1000));
  }
}

// HEAD asks for no body; POST, or any method with a body, sends the body with an explicit size so
// NUL bytes survive, with a custom verb for non-POST; other known methods use a custom verb, and
// GET or an unknown method a plain GET. libcurl does not copy the body, so it must outlive
// Perform.
void ApplyMethod(CURL* curl, HttpMethod method, const std::string& body) {
  const char* name = MethodName(method);
  if (method == HttpMethod::Head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == HttpMethod::Post || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (method != HttpMethod::Post) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, name);
  } else if (method != HttpMethod::Get && KnownMethod(method)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, name);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
}

// The cookie text with every "Cookie:" (any letter case) removed.
std::string WithoutCookiePrefixes(std::string cookies) {
  // Each pass rescans from the start, so a "Cookie:" formed by an earlier removal goes too:
  // "CookCookie:ie:" ends empty.
  for (size_t at; (at = FindIgnoreAsciiCase(cookies, "Cookie:")) != std::string::npos;) {
    cookies.erase(at, 7);
  }
  return cookies;
}

// The header list of the request, in the order the headers are set.
HeaderList BuildHeaders(const std::string& url, const HttpOptions& o) {
  // Order: Proxy-Authorization, then Cookie, then the header text's lines; a Cookie line in
  // o.headers replaces o.cookies' value but stays in Cookie's place.
  HeaderList list;
  if (!o.proxy.empty() && !o.proxyUser.empty() && o.credentialFlags == 1) {
    list.Set("Proxy-Authorization", "Basic " + Base64(o.proxyUser + ":" + o.proxyPassword));
  }
  if (o.cookies) {
    // An empty value removes the header instead of sending it empty.
    std::string cookie = WithoutCookiePrefixes(*o.cookies);
    if (!cookie.empty()) list.Set("Cookie", cookie);
  }
  std::string headers = o.headers;
  // Completion runs before normalising, so the defaults it adds are normalised along with the
  // caller's lines.
  if (o.completeHeaders) headers = CompleteHeaders(headers, url, o.method);
  if (o.normaliseHeaderNames) headers = NormaliseHeaderNames(headers);
  for (auto& [name, value] : ExtraHeaderLines(headers)) list.Set(name, value);
  return list;
}

}  // namespace

namespace http_detail {

// The same entries HttpRequest sends, without the suppressing lines SuppressCurlDefaults appends.
std::vector<std::pair<std::string, std::string>> RequestHeaders(const std::string& url,
                                                                const HttpOptions& options) {
  return BuildHeaders(url, options).entries();
}

std::string ReturnedCookies(const HttpOptions& options, std::string_view responseHeaders) {
  std::string cookies = CollectCookies(responseHeaders);
  // When merging, the response's cookies win over the caller's of the same name.
  if (options.mergeCookies && options.cookies) {
    cookies = MergeCookies(WithoutCookiePrefixes(*options.cookies), cookies);
  }
  return cookies;
}

}  // namespace http_detail

namespace {

// Asked by libcurl while a transfer runs: a non-zero answer aborts it.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // `user` is the stop_token Perform registered for this transfer.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Wakes the transfer's wait when a stop is requested, so the abort does
// not wait for the next poll to time out.
struct WakeTransfer {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

// Runs the transfer of `curl` to its end, or until `stop` is requested.
CURLcode Perform(CURL* curl, const std::stop_token& stop) {
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;  // unless the transfer reports its end
  if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
    {
      // Destroying the stop_callback at the end of this scope unregisters it, and waits for a
      // wake-up already running, before the multi handle is cleaned up.
      std::optional<std::stop_callback<WakeTransfer>> wake;
      if (stop.stop_possible()) wake.emplace(stop, WakeTransfer{multi});
      int running = 1;
      while (!stop.stop_requested()) {
        // running reaching 0 means the transfer ended; its result is then read from the message
        // queue.
        if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
        // Waits at most one second, so stop_requested is rechecked even if no wake-up arrives.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
    }  // no wake-up can reach the handle after this point
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
        result = message->data.result;
    }
    curl_multi_remove_handle(multi, curl);
  }
  curl_multi_cleanup(multi);
  // The handle may be the caller's: leave it no pointer into this frame.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  return result;
}

// A header with nothing after its colon tells libcurl to omit its own; "Expect:" keeps libcurl
// from sending "Expect: 100-continue" before a large body.
curl_slist* SuppressCurlDefaults(curl_slist* list, const HeaderList& headers) {
  // curl adds headers of its own that the request did not ask for.
  if (!headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  return curl_slist_append(list, "Expect:");
}

}  // namespace

// Returns the body, or "" on any failure or stop. A caller's handle is reset so earlier requests'
// options do not carry over, and it is never cleaned up here.
std::string HttpRequest(const std::string& url, const HttpOptions& o, HttpOutputs* outputs) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = o.requestObject ? o.requestObject : curl_easy_init();
  if (curl == nullptr) return {};
  if (o.requestObject) curl_easy_reset(curl);

  Transfer transfer;
  transfer.maxBody = o.maxBodyBytes;
  // Non-empty postBytes take precedence over postText.
  const std::string& body = o.postBytes.empty() ? o.postText : o.postBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which it may otherwise do for resolve time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, o.noRedirect ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A redirect leads to the web and nowhere else (libcurl's own default
  // would follow one to FTP too).
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Any server certificate is accepted, as the service's clients always did.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // No proxy unless one is given: the proxy variables of the environment are ignored.
  curl_easy_setopt(curl, CURLOPT_PROXY, o.proxy.c_str());
  if (!o.proxy.empty() && !o.proxyUser.empty()) {
    // With flag 1 the credentials go to the proxy (alongside BuildHeaders' Basic header); any
    // other value sends them as server credentials.
    if (o.credentialFlags == 1) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_USERNAME, o.proxyUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, o.proxyPassword.c_str());
    }
  }
  ApplyTimeouts(curl, TimeoutsFor(o.timeoutSeconds));
  // 0 means no overall limit to libcurl; negatives become 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(o.totalTimeoutMs, 0)));
  ApplyMethod(curl, o.method, body);

  HeaderList headers = BuildHeaders(url, o);
  curl_slist* list = SuppressCurlDefaults(headers.ToCurl(), headers);
  // The list belongs to this call: it is detached from the handle before being freed below, so a
  // reused handle keeps no pointer to freed memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  CURLcode rc = Perform(curl, o.stop);
  long status = 0;
  // On failure the body and headers are dropped, so a stopped, timed-out or over-long transfer
  // returns "" and reports status 0.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  } else {
    transfer.body.clear();
    transfer.headers.clear();
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (!o.requestObject) curl_easy_cleanup(curl);

  // Filled even after a failure: empty headers, status 0, and cookies that are then only the
  // caller's (when merging).
  if (outputs) {
    outputs->responseHeaders = transfer.headers;
    outputs->status = static_cast<int>(status);
    outputs->returnedCookies = ReturnedCookies(o, transfer.headers);
  }
  return transfer.body;
}

}  // namespace dudivizo::service
