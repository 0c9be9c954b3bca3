// Profile (INI) files: any bytes load, a value set is read back, and the
// bytes written load to the same profile. Input: the file's bytes, then
// (after NULs) a section, a key and a value to set.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/gbk.h"
#include "platform/profile.h"
#include "platform/text.h"

using namespace dudivizo;
using platform::ProfileFile;

namespace {

// A name that a profile line can hold as a section or key name.
bool UsableName(std::string_view name) {
  return !platform::Trim(name).empty() && name.find_first_of("[]=\r\n") == std::string_view::npos;
}

// The text as it reads back from the file's GBK bytes.
std::string AsStored(std::string_view text) {
  return platform::GbkToUtf8(platform::Utf8ToGbk(text));
}

std::string Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), 4);
  const ProfileFile loaded = ProfileFile::Parse(fields[0]);
  loaded.Get("service", "host", " fallback ");

  // Once written, a profile's bytes load to a profile that writes them again.
  ProfileFile stored = ProfileFile::Parse(loaded.Bytes());
  FUZZ_REQUIRE(ProfileFile::Parse(stored.Bytes()).Bytes() == stored.Bytes());

  const std::string section = AsStored(fields[1]);
  const std::string key = AsStored(fields[2]);
  std::string value = AsStored(fields[3]);
  if (!UsableName(section) || !UsableName(key) || value.find('\0') != std::string::npos ||
      section.find('\0') != std::string::npos || key.find('\0') != std::string::npos) {
    return 0;
  }
  stored.Set(section, key, value);
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const std::string expected = Unquoted(platform::Trim(value));
  FUZZ_REQUIRE(stored.Get(section, key) == expected);
  // Names match without regard to letter case.
  FUZZ_REQUIRE(stored.Get(platform::AsciiUpper(section), platform::AsciiLower(key)) == expected);
  const ProfileFile reloaded = ProfileFile::Parse(stored.Bytes());
  FUZZ_REQUIRE(reloaded.Get(section, key) == expected);
  FUZZ_REQUIRE(reloaded.Bytes() == stored.Bytes());
  return 0;
}
