// The web routine's header and cookie handling: the request's header lines
// from the caller's headers and cookies, and the cookies a response returns.
// Input: extra request headers, the cookies sent, the response's header
// text and a proxy user, separated by NULs.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"
#include "service/http_request.h"

using namespace dudivizo;
namespace http = service::http_detail;

namespace {

// An empty cookie text gives no items, so an empty merge checks nothing.
std::vector<std::string> Items(std::string_view cookies) {
  std::vector<std::string> items;
  if (cookies.empty()) return items;
  return platform::Split(cookies, "; ");
}

// Builds the request lines for a fixed URL and checks three things: every name is nonempty, every
// value but Cookie's is already trimmed, and no two names match when letter case is ignored.
void CheckRequestHeaders(const service::HttpOptions& options) {
  const auto lines = http::RequestHeaders("http://127.0.0.1:8080/path?q=1", options);
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_REQUIRE(!lines[i].first.empty());
    // The cookie text goes out as the caller gave it, blanks included.
    if (lines[i].first != "Cookie")
      FUZZ_REQUIRE(platform::Trim(lines[i].second) == lines[i].second);
    // Compares each name with every earlier one, so a repeat anywhere fails.
    for (size_t j = 0; j < i; ++j) {
      FUZZ_REQUIRE(!platform::EqualsIgnoreAsciiCase(lines[i].first, lines[j].first));
    }
  }
  // A default the caller's headers do not name is there once completed.
  if (options.completeHeaders) {
    // A default is skipped when the caller's header text contains its name anywhere, so "X-Accept:
    // 1" also skips Accept.
    for (const char* name : {"Accept", "Referer", "Accept-Language", "User-Agent"}) {
      if (platform::FindIgnoreAsciiCase(options.headers, name) != std::string::npos) continue;
      FUZZ_REQUIRE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return platform::EqualsIgnoreAsciiCase(line.first, name);
      }));
    }
  }
  const std::string normalised = http::NormaliseHeaderNames(options.headers);
  for (const std::string& line : platform::Split(normalised, "\r\n")) {
    // An empty normalised text has nothing to check.
    if (!normalised.empty()) FUZZ_REQUIRE(line.find(':') != std::string::npos);
  }
}

// Feeds the response text to AddResponseHeaderLine one line at a time, then merges the cookies it
// collects with the sent ones; every merged item must be nonempty, not "=deleted" and unique.
void CheckReturnedCookies(std::string_view sent, std::string_view responseHeaders) {
  std::string headers;
  for (const std::string& line : platform::Split(responseHeaders, "\n")) {
    http::AddResponseHeaderLine(headers, line);
  }
  FUZZ_REQUIRE(headers.empty() || headers.ends_with("\r\n"));
  const std::string returned = http::CollectCookies(headers);
  const std::string merged = http::MergeCookies(sent, returned);
  const std::vector<std::string> items = Items(merged);
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_REQUIRE(!items[i].empty());
    FUZZ_REQUIRE(!items[i].ends_with("=deleted"));
    // Finding the item first at index i means no earlier item equals it.
    FUZZ_REQUIRE(std::find(items.begin(), items.begin() + static_cast<long>(i), items[i]) ==
                 items.begin() + static_cast<long>(i));
  }

  service::HttpOptions options;
  options.cookies = std::string(sent);
  // The result is not checked; this call only has to run without a sanitizer report.
  http::ReturnedCookies(options, headers);
}

// Four characters per started 3-byte group: 5 bytes give (5+2)/3*4 = 8.
void CheckBase64(std::string_view bytes) {
  const std::string encoded = http::Base64(bytes);
  FUZZ_REQUIRE(encoded.size() == (bytes.size() + 2) / 3 * 4);
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  for (char c : encoded) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    FUZZ_REQUIRE(v != std::string::npos);
    // Six bits go in per character and a byte comes out once 8 are held: "TQ" gives 19<<6|16 =
    // 1232, count 12→4, and 1232>>4 = 77, which is 'M'.
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  FUZZ_REQUIRE(decoded == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fields are request headers, sent cookies, response headers and proxy user.
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), 4);
  service::HttpOptions options;
  options.headers = std::string(fields[0]);
  options.cookies = std::string(fields[1]);
  options.proxy = "127.0.0.1:3128";
  options.proxyUser = std::string(fields[3]);
  // The input size picks the method and flags: size 30 gives Get with neither header completion
  // nor name normalisation.
  options.method = size % 2 ? service::HttpMethod::Post : service::HttpMethod::Get;
  options.completeHeaders = size % 3 != 0;
  options.normaliseHeaderNames = size % 5 != 0;
  CheckRequestHeaders(options);

  // The sent cookies go both into the request options and into the merge check.
  CheckReturnedCookies(fields[1], fields[2]);
  CheckBase64(fields[3]);
  return 0;
}
