#pragma once
// The service's node list: fetched, parsed into province groups and merged
// into the catalogue. Runs on a worker thread; knows no window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "catalogue/node.h"

namespace dudivizo::catalogue {

// Why a download brought nothing into the catalogue.
enum class DownloadError {
  None,
  HttpStatus,   // no answer, or one whose status is not 200
  NotJson,      // the body is not JSON
  ServiceCode,  // the reply's own code is not 200
  NoNodes,      // the reply lists no node
  Stopped,      // asked to stop before the merge
};

struct DownloadOutcome {
  DownloadError error = DownloadError::None;
  int httpStatus = 0;       // 0 when there was no answer
  int32_t serviceCode = 0;  // the reply's code, when it was JSON
  int merged = 0;           // nodes of the reply merged into the catalogue
};

// Largest node list answer that is read (over three times the 100 000 nodes
// the list is built for); a larger one fails as no answer does, instead of
// being held in memory whole.
inline constexpr size_t kMaxNodeListBytes = 64u << 20;
// The longest a node list download may take, however steadily a slow server
// answers: the largest answer at half a megabyte a second; a real list of a
// few hundred kilobytes takes well under a second.
inline constexpr int kNodeListTotalMs = 120'000;

// The reply body as UTF-8 text, or empty with the outcome's error set.
std::string FetchServerList(const std::string& serviceHost, DownloadOutcome& outcome,
                            std::stop_token stop = {});

// The reply body's text (UTF-8) when `body` (GBK) is JSON within the node
// list's bounds whose code is 200; else empty with the outcome's error and
// service code set.
std::string ReplyText(const std::string& body, DownloadOutcome& outcome);

// Most nodes and provinces one node list may hold: four times the 100 000
// nodes the list is built for (more than a 64 MB answer of real nodes can
// hold), and as many provinces as a list row can designate. A hostile
// answer such as "[0,0,0,...]" would otherwise make tens of millions of
// nodes out of 64 MB, gigabytes of them.
inline constexpr int kMaxListNodes = 400'000;
inline constexpr size_t kMaxListGroups = 65'535;
// Most values (names counted) a node list text may hold: a real node is
// about twenty (an object, nine names and their values). With the bound on
// any array's length, a text beyond either is refused while it is read,
// before its tree takes the memory.
inline constexpr size_t kMaxListValues = size_t{kMaxListNodes} * 24;

// Parses a node list (the reply, or the node list file when `withLocalFields`,
// whose nodes carry YanChi and ShouCang) into `groups`; nodes with status -1
// are skipped. Returns the number of nodes stored.
int ParseNodeList(const std::string& text, Groups& groups, bool withLocalFields);
// The same; nothing, and `groups` as it was, when the text is no JSON or
// holds more than kMaxListNodes nodes or kMaxListGroups provinces.
std::optional<int> TryParseNodeList(const std::string& text, Groups& groups, bool withLocalFields);

// Merges fresh groups into the catalogue's: known nodes keep their place,
// favourite, latency and update time and take the fresh city, status, url
// and isp; new nodes of a known province are appended (in the reverse of the
// reply's order); nodes the reply lacks become abandoned (-1); new
// provinces come last in reply order. The caller holds the catalogue lock.
// `fresh` is left with what the merge did not take over; the caller frees
// it, after releasing the lock, so the lock is held for the merge alone.
void MergeNodeList(Groups& catalogue, Groups& fresh);

// Fetches, parses and merges the node list into `catalogue`, taking its lock
// for the merge alone. A stop request before the merge leaves the catalogue
// untouched.
DownloadOutcome DownloadNodeList(const std::string& serviceHost, NodeCatalogue& catalogue,
                                 std::stop_token stop = {});

}  // namespace dudivizo::catalogue
