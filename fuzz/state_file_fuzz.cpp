// The state file: read as the program loads it, written back and read
// again, it gives the same state.

#include <cstdint>
#include <string>

#include "catalogue/node_files.h"
#include "fuzz_support.h"
#include "platform/gbk.h"

using namespace dudivizo;
using catalogue::CurrentState;

namespace {

// Compares only the fields listed here, not the whole state: the current node, MuoShi, YinChang
// and six reconnect settings.
bool SameSaved(const CurrentState& a, const CurrentState& b) {
  const auto& r = a.reconnect;
  const auto& s = b.reconnect;
  return a.current == b.current && a.MuoShi == b.MuoShi && a.YinChang == b.YinChang &&
         r.KaiQi == s.KaiQi && r.ChongLian == s.ChongLian && r.CL_JianGe == s.CL_JianGe &&
         r.GengHuan == s.GengHuan && r.HuiFu == s.HuiFu && r.HF_WangKa == s.HF_WangKa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CurrentState loaded;
  // Text that StateFromText rejects ends the run with nothing to check.
  if (!catalogue::StateFromText(loaded, platform::GbkToUtf8(fuzz::AsText(data, size)))) return 0;
  // A successful load always gives a protocol other than the default and starts disconnected.
  FUZZ_REQUIRE(loaded.MuoShi != catalogue::Protocol{});
  FUZZ_REQUIRE(loaded.current.linkState == catalogue::LinkState::Disconnected);

  // The state is encoded to GBK as saved, then decoded again as loaded.
  const std::string bytes = platform::Utf8ToGbkJson(catalogue::StateText(loaded));
  CurrentState reloaded;
  FUZZ_REQUIRE(catalogue::StateFromText(reloaded, platform::GbkToUtf8(bytes)));
  FUZZ_REQUIRE(SameSaved(reloaded, loaded));
  return 0;
}
