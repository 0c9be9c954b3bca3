#pragma once
// The node list download as the main window shows it: started on a worker,
// its progress and outcome in 标签_状态1.

#include <string>
#include <vector>

#include "catalogue/download.h"
#include "ui/main_window.h"
#include "ui/workers.h"

namespace dudivizo::catalogue {

inline constexpr char kDownloadWorker[] = "download";

// The number "下载节点数据错误:" shows: 1 for a failed request, 2 for a body
// that is not JSON, else the reply's own code.
int32_t DownloadErrorNumber(const DownloadOutcome& outcome);
// The texts 标签_状态1 shows one after the other once the download ended;
// none when it was stopped.
std::vector<std::string> DownloadStatusTexts(const DownloadOutcome& outcome);

// Starts the download for `window` on a worker and shows that it runs.
// False, with nothing shown, while one runs or when no worker can start.
bool StartNodeListDownload(ui::Workers& workers, ui::MainWindow& window,
                           const std::string& serviceHost, NodeCatalogue& catalogue);

}  // namespace dudivizo::catalogue
