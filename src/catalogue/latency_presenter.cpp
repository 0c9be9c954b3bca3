#include "catalogue/latency_presenter.h"

#include <mutex>

#include "catalogue/list_view.h"

namespace dudivizo::catalogue {
namespace {

// What each node is probed as, copied under the lock so the probes run
// without it; a reference that designates nothing gets a name that fails.
std::vector<ProbeTarget> TargetsOf(NodeCatalogue& catalogue, const std::vector<NodeRef>& refs,
                                   uint16_t port) {
  std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
  std::vector<ProbeTarget> targets;
  targets.reserve(refs.size());
  for (NodeRef ref : refs) {
    const Node* node = catalogue.ResolveRef(ref);
    targets.push_back({node != nullptr ? node->domain : std::string(), port});
  }
  return targets;
}

// Stores a value unless the run was asked to stop: checked under the lock,
// so once the window's end has asked, the node list file it writes next is
// final and a reloaded catalogue is never written into.
void Store(NodeCatalogue& catalogue, const ui::Job& job, NodeRef ref, const std::string& domain,
           int32_t latency) {
  std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
  if (job.stopping()) return;
  Node* node = catalogue.ResolveRef(ref);
  if (node != nullptr && node->domain == domain) node->YanChi = latency;
}

}  // namespace

std::string LatencyProgressText(size_t done, size_t total) {
  return " | 测试中 " + std::to_string(done) + "/" + std::to_string(total);
}

void ShowLatency(ui::ListBox& list, NodeRef ref, int32_t latency) {
  const auto& rows = list.rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].data != ref) continue;
    list.SetCell(static_cast<int>(r), kLatencyColumn, {LatencyText(latency), {}});
    return;
  }
}

bool StartLatencyTest(ui::Workers& workers, ui::MainWindow& window, NodeCatalogue& catalogue,
                      std::vector<NodeRef> refs, uint16_t port, ProbeSettings settings) {
  const size_t total = refs.size();
  auto job = [w = &window, &catalogue, refs = std::move(refs), port, settings](ui::Job& job) {
    const std::vector<ProbeTarget> targets = TargetsOf(catalogue, refs, port);
    size_t done = 0;
    MeasureLatencies(targets, settings, job.stop(), [&](size_t i, int32_t latency) {
      Store(catalogue, job, refs[i], targets[i].host, latency);
      job.Post([w, ref = refs[i], latency, text = LatencyProgressText(++done, refs.size())] {
        ShowLatency(w->超级列表框EX1, ref, latency);
        w->标签_状态1.SetText(text);
      });
    });
    // From here the menu's test entries start a new test at once.
    job.PostLast([w] { w->标签_状态1.SetText(kLatencyDone); });
  };
  if (!workers.Start(kLatencyWorker, window.token(), std::move(job))) return false;
  window.标签_状态1.SetText(LatencyProgressText(0, total));
  return true;
}

}  // namespace dudivizo::catalogue
