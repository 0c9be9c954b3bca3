/*
 * Reads the INI control files into settings. ReadSmallFile loads a file whole, and
 * IniSection::Read keeps the key lines of every section whose name matches. ReadSimSettings takes
 * each [sim] value only when ParseCount accepts it, so a bad value leaves that one default alone.
 * ReadServiceHost falls back to kDefaultServiceHost when the host is missing or empty.
 */
#include "sim_ini.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dudivizo::vpnsim {
namespace {

// Control files are a few lines; anything this large is not one.
constexpr uintmax_t kMaxFileBytes = 1 << 20;
// A day: longer waits are typing mistakes, not scenarios.
constexpr long long kMaxMilliseconds = 86'400'000;
// The limit for drop_after_s, which counts seconds rather than milliseconds.
constexpr long long kMaxSeconds = 86'400;

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Both ends are trimmed, so " a b " gives "a b", and an all-blank line gives an empty view.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; every other byte, UTF-8 included, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Unquoted(std::string_view value) {
  // Strips only a matching pair: 'x' gives x, but 'x" is kept whole, and a single quote character
  // stays as it is.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\''))
    return value.substr(1, value.size() - 2);
  return value;
}

std::string ReadSmallFile(const std::string& path) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(path, error);
  // A size that cannot be read, or a file over 1 MiB, reads as empty text, which yields no entries
  // and so all defaults.
  if (error || size > kMaxFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  // These three leading bytes are dropped so that the first line still trims to its '[' or key.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

}  // namespace

IniSection IniSection::Read(const std::string& path, std::string_view section) {
  IniSection result;
  std::istringstream lines(ReadSmallFile(path));
  bool inSection = false;
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // Each header decides afresh, so a later header or one without ']' ends the section; several
      // sections with the same name all add entries.
      inSection =
          close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    size_t equals = line.find('=');
    // Lines without '=' and lines outside a matching section are ignored; the key ends at the
    // first '=', so values may contain '='.
    if (inSection && equals != std::string_view::npos) {
      result.entries_.emplace_back(Trim(line.substr(0, equals)),
                                   Unquoted(Trim(line.substr(equals + 1))));
    }
  }
  return result;
}

std::optional<std::string> IniSection::Get(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    // The first match in file order wins, so a repeated key keeps its earliest value.
    if (SameName(name, key)) return value;
  }
  return std::nullopt;
}

std::optional<long long> ParseCount(std::string_view text, long long limit) {
  text = Trim(text);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The sign is checked by hand because from_chars accepts '-' for signed types; "12ms" fails on
  // end, and a number too large for long long fails on error.
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size() || value > limit)
    return std::nullopt;
  return value;
}

SimSettings ReadSimSettings(const std::string& path) {
  IniSection sim = IniSection::Read(path, "sim");
  auto count = [&](std::string_view key, long long limit) -> std::optional<long long> {
    std::optional<std::string> value = sim.Get(key);
    return value ? ParseCount(*value, limit) : std::nullopt;
  };
  SimSettings settings;
  if (auto ms = count("connect_ms", kMaxMilliseconds))
    settings.connectAfter = std::chrono::milliseconds(*ms);
  // Only 0 or 1 is taken; 2 exceeds the limit and leaves refuse false.
  if (auto refuse = count("refuse", 1)) settings.refuse = *refuse == 1;
  if (auto ms = count("fail_after_ms", kMaxMilliseconds))
    settings.failAfter = std::chrono::milliseconds(*ms);
  // An empty fail_message keeps the default text.
  if (auto message = sim.Get("fail_message"); message && !message->empty())
    settings.failMessage = *message;
  if (auto s = count("drop_after_s", kMaxSeconds)) settings.dropAfter = std::chrono::seconds(*s);
  if (auto ms = count("hangup_ms", kMaxMilliseconds))
    settings.hangUpAfter = std::chrono::milliseconds(*ms);
  return settings;
}

std::string ReadServiceHost(const std::string& path) {
  std::optional<std::string> host = IniSection::Read(path, "service").Get("host");
  return host && !host->empty() ? *host : kDefaultServiceHost;
}

}  // namespace dudivizo::vpnsim
