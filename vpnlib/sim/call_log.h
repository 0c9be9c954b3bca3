#pragma once
// vpn-sim.log: one line per call into the library and per status report, so
// that tests of the program can see exactly what it asked for and was told.
// Each line starts with the local time, "2025-06-01 09:30:00.125 ".

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace dudivizo::vpnsim {

class CallLog {
 public:
  explicit CallLog(std::string path) : path_(std::move(path)) {}
  // Appends `line` with its time stamp; a log that cannot be written is skipped.
  void Write(std::string_view line);

 private:
  std::mutex mutex_;
  std::string path_;
};

// A text argument: (null), or the text in double quotes with quotes,
// backslashes and control bytes escaped, so that every entry stays one line.
std::string Quoted(const char* text);

// A password argument without its secret: (null) or <N chars>.
std::string Concealed(const char* password);

}  // namespace dudivizo::vpnsim
