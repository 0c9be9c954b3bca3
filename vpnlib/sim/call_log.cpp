/*
 * Builds the time-stamped lines of the call log, plus the escaping helpers that keep each argument
 * on one line. Write adds the time stamp outside the lock. It then opens, appends and closes the
 * file under the mutex for each entry, so lines from several threads never interleave, and a log
 * deleted between calls is created again.
 */
#include "call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dudivizo::vpnsim {
namespace {

std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second: 5125 ms since the epoch gives 125.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime fills 19 characters, so the ".125 " suffix lands right after them, well inside the 40
  // bytes.
  std::snprintf(text + length, sizeof text - length, ".%03d ", static_cast<int>(ms.count()));
  return text;
}

}  // namespace

void CallLog::Write(std::string_view line) {
  std::string entry = TimeStamp();
  entry.append(line);
  entry += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per entry: readers never see half a line from a finished call.
  ssize_t written = ::write(fd, entry.data(), entry.size());
  (void)written;
  ::close(fd);
}

std::string Quoted(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so bytes from 0x80 up pass through unchanged instead of counting as below 0x20.
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Concealed(const char* password) {
  if (password == nullptr) return "(null)";
  size_t characters = 0;
  // UTF-8: every byte but a continuation byte starts a character.
  for (const char* p = password; *p != '\0'; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++characters;
  }
  return "<" + std::to_string(characters) + " chars>";
}

}  // namespace dudivizo::vpnsim
