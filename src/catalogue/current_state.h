#pragma once
// The record of the running session: the current node (last dialled or
// restored from the state file) and the settings that travel with it.

#include <cstdint>
#include <string>

#include "catalogue/node.h"

namespace dudivizo::catalogue {

// The dialling protocol; the state file and the dialling library use these
// codes. A file may hold any other number, which is kept as it is.
enum class Protocol : int32_t { PPTP = 1, L2TP = 3, SSTP = 5 };

struct ReconnectSettings {
  bool KaiQi = false;            // loaded and saved only
  bool ChongLian = false;        // timed reconnect on
  int64_t lastConnectTick = 0;   // uptime in ms at the last connection
  int32_t CL_JianGe = 0;         // timed reconnect interval in seconds
  bool GengHuan = false;         // redial after a drop
  bool HuiFu = false;            // disable the adapter after a drop
  std::string HF_WangKa;         // that adapter's connection name
  int32_t reconnectPending = 0;  // run-time flag, never saved
};

struct CurrentState {
  Node current;
  Protocol MuoShi{};      // 0 until a state file or the settings page sets it
  bool YinChang = false;  // hide the main window after connecting
  ReconnectSettings reconnect;
  std::string ipText;        // not saved
  std::string locationText;  // not saved
};

}  // namespace dudivizo::catalogue
