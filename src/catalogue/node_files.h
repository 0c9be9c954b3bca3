#pragma once
// The two files that carry one account's catalogue and state from run to
// run: "<user>_JieDianLieBiao.BIN" (every listed node with its favourite flag
// and latency) and "<user>_DangQian.bin" (the current node and the settings
// object "PenZhi"). Both are compact JSON in GBK.

#include <string>

#include "catalogue/current_state.h"
#include "catalogue/node.h"

namespace dudivizo::catalogue {

// Largest node list or state file that is read; a larger one reads as
// damaged (it would hold far more nodes than a list row can designate).
inline constexpr size_t kMaxNodeFileBytes = 64u << 20;

// What became of an account file at its load. A file that is there but
// cannot be read or parsed holds what the user may still want (favourites,
// latencies, settings): it is never overwritten by an emptier one.
enum class FileLoad {
  Read,
  Missing,
  SetAside,  // damaged: renamed to its name plus kSetAsideSuffix; the next save starts afresh
  Kept,      // damaged and could not be set aside (such a copy exists already, or the
             // folder refuses), or not readable for now (no descriptor left): it must
             // not be written over
};
inline constexpr char kSetAsideSuffix[] = ".bad";

std::string NodeListPath(const std::string& dataDirectory, const std::string& userName);
std::string StatePath(const std::string& dataDirectory, const std::string& userName);

// The node object: province, city, domain, isp, url, update_time, status,
// YanChi, ShouCang, every value a JSON string.
std::string NodeToJson(const Node& node);

// The node list text (UTF-8) of `groups`: the template members msg, code and
// data, data being the array of every node whose status is not -1, or the
// empty text when there is none. The caller holds the catalogue lock.
std::string NodeListText(const Groups& groups);

// Writes the node list file (GBK), building the text under the lock and
// writing outside it. False when the write failed.
bool SaveNodeFile(NodeCatalogue& catalogue, const std::string& path);
// Empties the catalogue and reads the file into it; a missing, unreadable
// or unparsable file leaves it empty.
FileLoad LoadNodeFile(NodeCatalogue& catalogue, const std::string& path);

// The state file: data = the current node, PenZhi = the settings object.
std::string StateText(const CurrentState& state);
bool SaveStateFile(const CurrentState& state, const std::string& path);
// Reads the file into `state`; nothing changed unless Read.
FileLoad LoadStateFile(CurrentState& state, const std::string& path);
// Reads the state file's text (UTF-8) into `state`; false (nothing changed)
// when it does not parse.
bool StateFromText(CurrentState& state, const std::string& text);

}  // namespace dudivizo::catalogue
