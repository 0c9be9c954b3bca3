#pragma once
// "测试节点(&Z)" and "全部测试(&X)" as the main window shows them: the
// probes run on a worker, each result is stored in the node and shown in its
// row as it comes, the progress in 标签_状态1.

#include <cstddef>
#include <string>
#include <vector>

#include "catalogue/latency.h"
#include "ui/main_window.h"
#include "ui/workers.h"

namespace dudivizo::catalogue {

inline constexpr char kLatencyWorker[] = "latency";
inline constexpr char kLatencyDone[] = " | 测试完成";

// " | 测试中 120/307": `done` of `total` nodes measured.
std::string LatencyProgressText(size_t done, size_t total);

// Shows `latency` in the latency column of the row carrying `ref`, when
// the list shows that node.
void ShowLatency(ui::ListBox& list, NodeRef ref, int32_t latency);

// Measures the nodes `refs` designate on `port` on a worker for `window`:
// each value goes into the node's YanChi under the catalogue's lock (unless
// the window has gone by then) and into its row. False, with nothing
// shown, while a test runs or when no worker can start.
bool StartLatencyTest(ui::Workers& workers, ui::MainWindow& window, NodeCatalogue& catalogue,
                      std::vector<NodeRef> refs, uint16_t port, ProbeSettings settings = {});

}  // namespace dudivizo::catalogue
