// dudivizo-screenshot FOLDER: renders the windows with demo content into
// PNG pictures (LoginWindow.png, MainWindow.png, ConfirmWindow.png,
// AdapterWindow.png), and some of their states: the sign-in window at a
// first start, nothing remembered (LoginWindow-first.png) and while it
// signs in (LoginWindow-busy.png), the settings page with the user in the
// empty search box (MainWindow-settings.png), the node list's menu
// without a selection (NodeMenu.png) and the region box's open list
// (RegionList.png).
// dudivizo-screenshot --2x FOLDER: renders the four windows as a screen of
// twice the density shows them (LoginWindow@2x.png, ...).
// dudivizo-screenshot --notice FILE: renders the notice of a second copy,
// as the platform and its desktop theme draw it.
// dudivizo-screenshot --screen FILE: saves the whole screen (of an X server)
// as a PNG picture, to capture a running program.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "account/credentials.h"
#include "catalogue/download.h"
#include "catalogue/latency.h"
#include "catalogue/list_view.h"
#include "catalogue/selection.h"
#include "demo_catalogue.h"
#include "ui/adapter_window.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_view_host.h"

using namespace dudivizo::ui;

namespace {

bool SaveWidget(QWidget* widget, const QString& file) {
  QApplication::processEvents();
  bool ok = widget != nullptr && widget->grab().save(file);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", file.toUtf8().constData());
  return ok;
}

// Saves `window` as FOLDER/<window name><suffix>.png.
bool Save(QtViewHost& views, Window& window, const QString& folder, const QString& suffix = {}) {
  views.Show(window);
  return SaveWidget(views.ViewOf(window),
                    folder + "/" + QString::fromStdString(window.name()) + suffix + ".png");
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads the density when the application starts.
  const bool dense = argc > 2 && std::strcmp(argv[1], "--2x") == 0;
  if (dense) qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  InstallChineseQtTexts();
  if (argc > 2 && QString(argv[1]) == "--screen") {
    QScreen* screen = QGuiApplication::primaryScreen();
    bool saved = screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]));
    std::printf("%s %s\n", saved ? "wrote" : "could not write", argv[2]);
    return saved ? 0 : 1;
  }
  if (argc > 2 && QString(argv[1]) == "--notice") {
    auto notice = MakeNotice("友情提醒:", "软件已运行");
    notice->show();
    return SaveWidget(notice.get(), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
  }
  QString folder = dense      ? QString::fromLocal8Bit(argv[2])
                   : argc > 1 ? QString::fromLocal8Bit(argv[1])
                              : QString(".");
  QtEventLoop loop;
  QtViewHost views;

  LoginWindow login(loop);
  login.编辑框_账号.SetText("demo");
  login.编辑框_密码.SetMasked(true);
  login.编辑框_密码.SetText("demo123");
  login.选择框_记住密码.SetChecked(true);

  MainWindow main(loop);
  main.标签_用户名.SetText("demo");
  main.标签_到期时间.SetText("2027-12-31 23:59:59到期");
  // The demo service's catalogue through the real list code, one row marked.
  dudivizo::catalogue::NodeCatalogue catalogue;
  dudivizo::catalogue::ParseNodeList(
      dudivizo::demo::NodeListJson(dudivizo::demo::StandardCatalogue()), catalogue.groups, false);
  // As after 全部测试: values, a late answer and a node that never answered.
  const int32_t latencies[] = {3, 2, 1003, 4, dudivizo::catalogue::kLatencyFailed, 2, 5, 1, 3, 2};
  auto& beijing = catalogue.groups.front().nodes;
  for (size_t i = 0; i < beijing.size() && i < std::size(latencies); ++i)
    beijing[i].YanChi = latencies[i];
  dudivizo::catalogue::ViewState view;
  dudivizo::catalogue::Node selected;
  dudivizo::catalogue::NodeRef selectedItem = 0;
  dudivizo::catalogue::CatalogueView list;
  list.window = &main;
  list.catalogue = &catalogue;
  list.view = &view;
  list.selectedNode = &selected;
  list.selectedItem = &selectedItem;
  QTemporaryDir scratch;  // the click writes its pz.ini here
  list.pzIniPath = scratch.filePath("pz.ini").toStdString();
  dudivizo::catalogue::SetupNodeList(main);
  dudivizo::catalogue::FillRegionBox(list);
  dudivizo::catalogue::BindListViews(list);
  dudivizo::catalogue::SelectRow(list, 2);
  main.标签_状态0.SetText("状态：未连接");
  main.标签_状态1.SetText(" | 测试完成");
  ConfirmWindow confirm(loop);
  confirm.标签_温馨提示.SetText("是否确定退出程序？");

  AdapterWindow adapters(loop);
  adapters.组合框_网卡组.SetItems({{"eth0", 0}, {"wlan0", 0}});
  adapters.组合框_网卡组.SetSelected(0);
  const QString density = dense ? "@2x" : "";
  bool ok = Save(views, login, folder, density) && Save(views, main, folder, density) &&
            Save(views, confirm, folder, density) && Save(views, adapters, folder, density);
  if (dense) return ok ? 0 : 1;

  login.按钮_登录.SetText("登录中..");
  login.按钮_登录.SetEnabled(false);
  ok = ok && Save(views, login, folder, "-busy");
  LoginWindow first(loop);
  dudivizo::account::LoginInputs inputs;
  dudivizo::account::BindLoginWindow(first, inputs, [] {});
  dudivizo::account::LoadCredentials(first, inputs, scratch.path().toStdString() + "/");
  ok = ok && Save(views, first, folder, "-first");
  // The node menu as a right click without a selection shows it.
  *list.selectedItem = 0;
  list.popupMenu = [&] { views.Popup(main, main._右键菜单); };
  dudivizo::catalogue::ShowNodeMenu(list);
  ok = ok && SaveWidget(views.ViewOf(main)->findChild<QMenu*>(), folder + "/NodeMenu.png");
  auto* regions = qobject_cast<QComboBox*>(views.WidgetOf(main, main.组合框_选择区域));
  if (regions != nullptr) regions->showPopup();
  ok =
      ok && regions != nullptr && SaveWidget(regions->view()->window(), folder + "/RegionList.png");
  if (regions != nullptr) regions->hidePopup();
  main.选择夹EX1.SetCurrent(MainWindow::kSettingsPage);
  main.SetFocus(&main.编辑框_搜索);
  main.编辑框_重连.SetText("9999");
  main.选择框_掉线自动重连.SetChecked(true);
  main.单选框_PPTP.SetChecked(true);
  ok = ok && Save(views, main, folder, "-settings");
  return ok ? 0 : 1;
}
