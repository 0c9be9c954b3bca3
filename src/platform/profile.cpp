#include "platform/profile.h"

#include <algorithm>
#include <optional>

#include "platform/file.h"
#include "platform/gbk.h"
#include "platform/text.h"

namespace dudivizo::platform {
namespace {

// The section name of a "[name]" line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  size_t close = trimmed.find(']');
  std::string_view inner =
      trimmed.substr(1, close == std::string_view::npos ? trimmed.size() - 1 : close - 1);
  return Trim(inner);
}

// Splits a "key=value" line; false for lines without "=".
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The name a section is written and found under. Most names are written as
// they are; one that a "[name]" line could not give back (a "]", a control
// character) or that begins with "%" is written as "%" and its bytes in
// percent-encoding, so every account name reads back as itself.
std::string SectionKey(std::string_view section) {
  const std::string_view name = Trim(section);
  bool plain = name.empty() || name.front() != '%';
  for (char c : name) plain = plain && c != ']' && static_cast<unsigned char>(c) >= 0x20;
  if (plain) return std::string(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key = "%";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
      key += c;
    } else {
      key += '%';
      key += kHex[u >> 4];
      key += kHex[u & 15];
    }
  }
  return key;
}

// Index range [begin, end) of the body of the first section named `section`,
// or begin == npos when there is none.
struct Range {
  size_t begin = std::string::npos;
  size_t end = 0;
};

template <typename Lines>
Range FindSection(const Lines& lines, std::string_view section) {
  const std::string key = SectionKey(section);
  Range range;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i].text);
    if (!name) continue;
    if (range.begin != std::string::npos) {
      range.end = i;
      return range;
    }
    if (EqualsIgnoreAsciiCase(*name, key)) range.begin = i + 1;
  }
  if (range.begin != std::string::npos) range.end = lines.size();
  return range;
}

}  // namespace

ProfileFile ProfileFile::Load(const std::string& path) {
  FileContents file = ReadFileBytes(path, kMaxBytes);
  ProfileFile profile;
  const bool tooManyLines =
      std::count(file.bytes.begin(), file.bytes.end(), '\n') >= static_cast<ptrdiff_t>(kMaxLines);
  const bool unread = file.status != ReadStatus::Ok && file.status != ReadStatus::Missing;
  if (unread || tooManyLines) {
    profile.writable_ = false;
  } else {
    profile = Parse(file.bytes);
  }
  profile.path_ = path;
  return profile;
}

ProfileFile ProfileFile::Parse(std::string_view bytes) {
  ProfileFile profile;
  size_t start = 0;
  // No GBK character has a byte below 0x40 after its first, so the line
  // ends are found in the bytes themselves.
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view raw = bytes.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A NUL ends a line's text, as it ends a C string.
    std::string text = GbkToUtf8(raw.substr(0, raw.find('\0')));
    profile.lines_.push_back({std::string(raw), std::move(text), false});
    start = end + 1;
  }
  return profile;
}

std::string ProfileFile::Get(std::string_view section, std::string_view key,
                             std::string_view fallback) const {
  Range range = FindSection(lines_, section);
  if (range.begin != std::string::npos) {
    std::string_view wanted = Trim(key);
    for (size_t i = range.begin; i < range.end; ++i) {
      std::string_view k, v;
      if (KeyValue(lines_[i].text, k, v) && EqualsIgnoreAsciiCase(k, wanted)) {
        return std::string(Unquote(v));
      }
    }
  }
  return std::string(Trim(fallback));
}

void ProfileFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string cleanValue(value);
  for (char& c : cleanValue) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  Line line{{}, std::string(Trim(key)) + "=" + cleanValue, true};
  Range range = FindSection(lines_, section);
  if (range.begin == std::string::npos) {
    while (!lines_.empty() && Trim(lines_.back().text).empty()) lines_.pop_back();
    lines_.push_back({{}, "[" + SectionKey(section) + "]", true});
    lines_.push_back(std::move(line));
    return;
  }
  size_t lastEntry = range.begin;
  for (size_t i = range.begin; i < range.end; ++i) {
    std::string_view k, v;
    if (KeyValue(lines_[i].text, k, v) && EqualsIgnoreAsciiCase(k, Trim(key))) {
      lines_[i] = std::move(line);
      return;
    }
    if (!Trim(lines_[i].text).empty()) lastEntry = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastEntry), std::move(line));
}

bool ProfileFile::Save(mode_t mode, bool forceMode) const {
  if (!writable_) return false;
  return WriteFileAtomic(path_, Bytes(), mode, forceMode);
}

std::string ProfileFile::Bytes() const {
  // Lines this profile never changed go back byte for byte, whatever they
  // hold (bytes that are no GBK, a NUL and what follows it).
  std::string bytes;
  for (const Line& line : lines_) {
    bytes.append(line.changed ? Utf8ToGbk(line.text) : line.raw).append("\r\n");
  }
  return bytes;
}

std::string ReadProfileText(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view fallback) {
  return ProfileFile::Load(path).Get(section, key, fallback);
}

bool WriteProfileText(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value, mode_t newFileMode) {
  ProfileFile profile = ProfileFile::Load(path);
  profile.Set(section, key, value);
  return profile.Save(newFileMode);
}

}  // namespace dudivizo::platform
