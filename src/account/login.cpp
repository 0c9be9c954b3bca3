#include "account/login.h"

#include <cmath>

#include "platform/gbk.h"
#include "service/endpoints.h"
#include "service/http_request.h"
#include "service/json_document.h"

namespace dudivizo::account {
namespace {

void RunLogin(ui::Job& job, ui::LoginWindow* window, const LoginInputs& inputs,
              const LoginContext& context) {
  service::HttpOptions options;
  options.stop = job.stop();
  options.maxBodyBytes = kMaxSignInBytes;
  options.totalTimeoutMs = kSignInTotalMs;
  std::string url =
      service::SignInUrl(context.serviceHost, inputs.typedAccount, inputs.typedPassword);
  std::string body = platform::GbkToUtf8(service::HttpRequest(url, options));
  if (job.stopping()) return;  // the window is gone or the program ends
  service::JsonDocument answer;
  std::string message;
  if (!answer.parse(body)) {
    message = "数据错误";
  } else {
    double code = std::trunc(answer.getReal("code"));
    std::string msg = answer.getJson("msg");
    if (code == 100) {
      Session session{inputs.typedAccount, inputs.typedPassword, answer.getJson("data")};
      // The task may outlive this frame (a stop ends the wait), so it keeps
      // copies of what it uses.
      job.PostAndWait([to = context.session, open = context.openMainWindow,
                       session = std::move(session)]() mutable {
        *to = std::move(session);
        if (open) open();
      });
      return;
    }
    message = "登录错误:" + msg;
  }
  // From here a click on the enabled button signs in again at once.
  job.PostLast([window, message] {
    window->按钮_登录.SetText("登录");
    window->按钮_登录.SetEnabled(true);
    window->标签_状态.SetText(message);
  });
}

}  // namespace

bool StartLogin(ui::Workers& workers, ui::LoginWindow& window, const LoginInputs& inputs,
                const LoginContext& context) {
  const bool started = workers.Start(
      kLoginWorker, window.token(),
      [w = &window, inputs, context](ui::Job& job) { RunLogin(job, w, inputs, context); });
  if (started) {
    window.按钮_登录.SetText("登录中..");
    window.按钮_登录.SetEnabled(false);
  }
  return started;
}

}  // namespace dudivizo::account
