// dudivizo: the desktop client. Reads no command line. Its configuration
// lives in files, beside the executable and in the user's folders; of the
// environment it reads only where those folders are, as every desktop
// program does (XDG_STATE_HOME, else HOME, for the account's files, and
// XDG_CACHE_HOME, where earlier versions kept them;
// XDG_RUNTIME_DIR for the instance lock). Qt reads its own variables.

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include "app/instance_guard.h"
#include "app/shell.h"
#include "platform/process.h"
#include "service/endpoints.h"
#include "support/crash_layer.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_notifier.h"
#include "ui/qt/qt_tray_icon.h"
#include "ui/qt/qt_view_host.h"
#include "ui/workers.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::send(g_signalPipe[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

int main(int argc, char** argv) {
  // 全部测试 keeps a connection open for every node at once; the program
  // waits with poll and epoll only, so descriptors past 1023 are no harm.
  dudivizo::platform::RaiseDescriptorLimit();

  // The process-wide state, then the crash layer: before Qt, whose
  // construction starts threads of its own (the X event reader), so that
  // every thread of the process starts in the layer's wrapper. The state
  // goes last, after Qt has joined its threads.
  dudivizo::app::App app;
  dudivizo::support::InstallCrashReporter(app.threadCreationHook);

  QApplication qt(argc, argv);
  qt.setQuitOnLastWindowClosed(false);  // the shell decides when the program ends
  qt.setWindowIcon(QPixmap::fromImage(dudivizo::ui::ImageOf("dudivizo.ico")));
  dudivizo::ui::InstallChineseQtTexts();

  app.runDirectory = dudivizo::platform::RunDirectory();
  app.executablePath = dudivizo::platform::ExecutablePath();
  app.serviceHost = dudivizo::service::ServiceHost(app.runDirectory);
  dudivizo::ui::QtEventLoop loop;
  dudivizo::ui::QtViewHost views;
  dudivizo::ui::Workers workers(loop);
  dudivizo::ui::QtTrayIcon tray(views);  // outlives the shell, which removes the icon
  dudivizo::ui::QtNotifier notifier;
  dudivizo::app::Shell shell(app, loop, views, workers);
  shell.tray = &tray;
  shell.notifier = &notifier;

  // A desktop session ends programs with SIGTERM: leave as a confirmed exit does.
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe);
  QSocketNotifier terminate(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&terminate, &QSocketNotifier::activated, [&] {
    char byte;
    [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    // A second copy waiting on its notice ends the way OK ends it.
    if (auto* notice = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      notice->close();
      return;
    }
    shell.Terminate();
  });
  std::signal(SIGTERM, OnTerminate);
  std::signal(SIGINT, OnTerminate);

  // One copy per user session. A later copy says so, brings the running
  // copy's visible window to the front and ends.
  dudivizo::app::InstanceGuard guard(dudivizo::app::kProgramGuardName);
  std::unique_ptr<QSocketNotifier> raiseRequests;
  shell.instanceGuard = [&] {
    if (guard.Acquire()) {
      if (guard.listenFd() >= 0) {
        raiseRequests = std::make_unique<QSocketNotifier>(guard.listenFd(), QSocketNotifier::Read);
        QObject::connect(raiseRequests.get(), &QSocketNotifier::activated, [&] {
          guard.HandleRequest([&](pid_t pid) {
            return pid == ::getpid() && (views.Raise(shell.main()) || views.Raise(shell.login()));
          });
        });
      }
      return true;
    }
    dudivizo::ui::ShowNotice("友情提醒:", "软件已运行");
    pid_t running = dudivizo::app::FindProcessByName(dudivizo::app::OwnExecutableName());
    if (running != 0 && running != ::getpid()) guard.RequestRaise(running, 100);
    return false;
  };

  shell.Start();
  loop.RunUntil([&] { return !shell.HasWindows(); });
  // Every file is written by now. A worker still waiting for the service
  // gives up at the stop request; the state it uses goes only after it.
  workers.StopAll();
  return 0;
}
