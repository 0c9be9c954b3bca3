/*
 * Runs the node list download on a worker and shows its course in the main window's 标签_状态1.
 * StartNodeListDownload starts a job that downloads and merges, then posts each text from
 * DownloadStatusTexts to the window; the last text goes through PostLast. DownloadErrorNumber
 * supplies the number in the failure text.
 */
#include "catalogue/download_presenter.h"

namespace dudivizo::catalogue {

// For example, a 404 answer (HttpStatus) gives 1, and a reply with code 500 (ServiceCode) gives
// 500.
int32_t DownloadErrorNumber(const DownloadOutcome& outcome) {
  switch (outcome.error) {
    case DownloadError::HttpStatus:
      return 1;
    case DownloadError::NotJson:
      return 2;
    default:
      return outcome.serviceCode;
  }
}

std::vector<std::string> DownloadStatusTexts(const DownloadOutcome& outcome) {
  switch (outcome.error) {
    case DownloadError::None:
      return {" | 更新节点 已完成"};
    // A stopped download yields no text, so the job posts nothing to the window.
    case DownloadError::Stopped:
      return {};
    case DownloadError::NoNodes:
      return {" | 更新节点 错误", " | 处理节点数据错误"};
    default:
      return {" | 更新节点 错误",
              " | 下载节点数据错误:" + std::to_string(DownloadErrorNumber(outcome))};
  }
}

bool StartNodeListDownload(ui::Workers& workers, ui::MainWindow& window,
                           const std::string& serviceHost, NodeCatalogue& catalogue) {
  const bool started = workers.Start(
      kDownloadWorker, window.token(), [w = &window, serviceHost, &catalogue](ui::Job& job) {
        // job.stop() lets a stop before the merge leave the catalogue untouched.
        const DownloadOutcome outcome = DownloadNodeList(serviceHost, catalogue, job.stop());
        std::vector<std::string> texts = DownloadStatusTexts(outcome);
        for (size_t i = 0; i < texts.size(); ++i) {
          auto show = [w, text = std::move(texts[i])] { w->标签_状态1.SetText(text); };
          // Once the outcome shows, a refresh starts a new download at once,
          // though this thread has yet to return.
          if (i + 1 == texts.size()) {
            job.PostLast(std::move(show));
          } else {
            job.Post(std::move(show));
          }
        }
      });
  if (started) window.标签_状态1.SetText(" | 更新节点中...");
  return started;
}

}  // namespace dudivizo::catalogue
