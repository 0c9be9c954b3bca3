// The node list file: read as the program loads it, written back and read
// again, it gives the same catalogue.

#include <cstdint>
#include <string>

#include "catalogue/download.h"
#include "catalogue/node_files.h"
#include "fuzz_support.h"
#include "platform/gbk.h"

using namespace dudivizo;
using catalogue::Groups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file's bytes, as LoadNodeFile reads them.
  Groups loaded;
  const int stored =
      catalogue::ParseNodeList(platform::GbkToUtf8(fuzz::AsText(data, size)), loaded, true);

  // The bytes SaveNodeFile writes.
  const std::string text = catalogue::NodeListText(loaded);

  Groups reloaded;
  const int again =
      catalogue::ParseNodeList(platform::GbkToUtf8(platform::Utf8ToGbkJson(text)), reloaded, true);
  FUZZ_REQUIRE(again == stored);
  FUZZ_REQUIRE(reloaded == loaded);
  return 0;
}
