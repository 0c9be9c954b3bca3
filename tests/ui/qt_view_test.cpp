#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTest>

#include "account/credentials.h"
#include "catalogue/list_view.h"
#include "support/notification_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/adapter_window.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/pictures.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_notifier.h"
#include "ui/qt/qt_view_host.h"

namespace dudivizo::ui {
namespace {

class QtViewTest : public ::testing::Test {
 protected:
  template <typename W>
  W* Widget(Window& window, Control& control) {
    return qobject_cast<W*>(views_.WidgetOf(window, control));
  }
  QtEventLoop loop_;
  QtViewHost views_;
};

TEST_F(QtViewTest, WindowIsFramelessAtItsDesignSizeWithControlsInPlace) {
  LoginWindow w(loop_);
  views_.Show(w);
  QWidget* view = views_.ViewOf(w);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->size(), QSize(380, 360));
  EXPECT_TRUE(view->windowFlags() & Qt::FramelessWindowHint);
  auto* button = Widget<QPushButton>(w, w.按钮_登录);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->geometry(), QRect(35, 272, 310, 45));
  EXPECT_EQ(button->text(), QString("登录"));
}

TEST_F(QtViewTest, AWindowOpensInTheMiddleOfTheScreenAndStaysWhereItIsPut) {
  LoginWindow w(loop_);
  views_.Show(w);
  QWidget* view = views_.ViewOf(w);
  const QRect free = view->screen()->availableGeometry();
  EXPECT_LE((view->geometry().center() - free.center()).manhattanLength(), 2);
  view->move(free.topLeft() + QPoint(10, 20));
  views_.Hide(w);
  views_.Show(w);
  EXPECT_EQ(view->pos(), free.topLeft() + QPoint(10, 20));
  views_.Remove(w);
}

TEST_F(QtViewTest, AdapterWindowHasItsTitleAndChoices) {
  AdapterWindow w(loop_);
  w.组合框_网卡组.SetItems({{"eth0", 0}, {"wlan0", 0}});
  w.组合框_网卡组.SetSelected(1);
  views_.Show(w);
  EXPECT_EQ(views_.ViewOf(w)->size(), QSize(323, 197));
  EXPECT_EQ(views_.ViewOf(w)->windowTitle(), QString("请选择要禁用的网卡"));
  auto* box = Widget<QComboBox>(w, w.组合框_网卡组);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->count(), 2);
  EXPECT_EQ(box->currentText(), QString("wlan0"));
  views_.Remove(w);
}

TEST_F(QtViewTest, UserInputReachesTheStateAndCodeReachesTheWidgets) {
  LoginWindow w(loop_);
  int clicks = 0;
  w.按钮_登录.onClick = [&] { ++clicks; };
  views_.Show(w);
  auto* account = Widget<QLineEdit>(w, w.编辑框_账号);
  QTest::keyClicks(account, "demo");
  EXPECT_EQ(w.编辑框_账号.text(), "demo");
  QTest::mouseClick(Widget<QPushButton>(w, w.按钮_登录), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  QTest::mouseClick(Widget<QCheckBox>(w, w.选择框_记住密码), Qt::LeftButton);
  EXPECT_TRUE(w.选择框_记住密码.checked());

  w.按钮_登录.SetText("登录中..");
  w.按钮_登录.SetEnabled(false);
  w.编辑框_密码.SetMasked(true);
  w.编辑框_密码.SetText("secret");
  w.标签_状态.SetText("数据错误");
  EXPECT_EQ(Widget<QPushButton>(w, w.按钮_登录)->text(), QString("登录中.."));
  EXPECT_FALSE(Widget<QPushButton>(w, w.按钮_登录)->isEnabled());
  EXPECT_EQ(Widget<QLineEdit>(w, w.编辑框_密码)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Widget<QLineEdit>(w, w.编辑框_密码)->text(), QString("secret"));
  EXPECT_EQ(Widget<QLabel>(w, w.标签_状态)->accessibleName(), QString("数据错误"));
  EXPECT_EQ(clicks, 1);  // code never ran the handler
}

TEST_F(QtViewTest, ControlsReachTheAccessibilityInterface) {
  LoginWindow w(loop_);
  w.选择框_记住密码.SetChecked(true);
  w.按钮_登录.SetEnabled(false);
  views_.Show(w);
  QAccessibleInterface* button =
      QAccessible::queryAccessibleInterface(Widget<QPushButton>(w, w.按钮_登录));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(QAccessible::Name), QString("登录"));
  EXPECT_TRUE(button->state().disabled);
  QAccessibleInterface* box =
      QAccessible::queryAccessibleInterface(Widget<QCheckBox>(w, w.选择框_记住密码));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(QAccessible::Name), QString("记住密码"));
  EXPECT_TRUE(box->state().checked);
  w.标签_状态.SetText("数据错误");
  QAccessibleInterface* label =
      QAccessible::queryAccessibleInterface(Widget<QLabel>(w, w.标签_状态));
  EXPECT_EQ(label->text(QAccessible::Name), QString("数据错误"));
  // A masked box never tells its text.
  w.编辑框_密码.SetMasked(true);
  w.编辑框_密码.SetText("secret");
  QAccessibleInterface* password =
      QAccessible::queryAccessibleInterface(Widget<QLineEdit>(w, w.编辑框_密码));
  EXPECT_FALSE(password->text(QAccessible::Name).contains("secret"));
  EXPECT_FALSE(password->text(QAccessible::Value).contains("secret"));
}

TEST_F(QtViewTest, AToggleByAssistiveTechnologyIsTheUsersClick) {
  LoginWindow w(loop_);
  int clicks = 0;
  w.选择框_记住密码.onClick = [&] { ++clicks; };
  views_.Show(w);
  QAccessibleInterface* box =
      QAccessible::queryAccessibleInterface(Widget<QCheckBox>(w, w.选择框_记住密码));
  ASSERT_NE(box, nullptr);
  ASSERT_NE(box->actionInterface(), nullptr);
  box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(w.选择框_记住密码.checked());
  EXPECT_EQ(clicks, 1);
  w.选择框_记住密码.SetChecked(false);  // from code: the widget follows, no handler runs
  EXPECT_FALSE(Widget<QCheckBox>(w, w.选择框_记住密码)->isChecked());
  EXPECT_EQ(clicks, 1);
  views_.Remove(w);
}

TEST_F(QtViewTest, ALabelTooShortForItsTextShowsItWholeInItsTooltip) {
  MainWindow w(loop_);
  views_.Show(w);
  auto* status = Widget<QLabel>(w, w.标签_状态1);
  w.标签_状态1.SetText(" | 已断开");
  EXPECT_TRUE(status->toolTip().isEmpty());
  w.标签_状态1.SetText(" | 连接失败：未安装 PPTP 插件，请安装 network-manager-pptp");
  EXPECT_EQ(status->toolTip(),
            QString(" | 连接失败：未安装 PPTP 插件，请安装 network-manager-pptp"));
  views_.Remove(w);
}

// How a plain label at `label`'s place, with its name, font and style,
// draws `text`.
QImage DrawnAs(const QLabel* label, const QString& text) {
  QLabel plain(text, label->parentWidget());
  plain.setObjectName(label->objectName());
  plain.setFont(label->font());
  plain.setGeometry(label->geometry());
  plain.setTextFormat(Qt::PlainText);
  return plain.grab().toImage();
}

// A status longer than its 120 pixels keeps its cause: the label draws a
// beginning of it and "…", while the text, the accessible name and the
// tooltip keep it whole. A short one is drawn as it is.
TEST_F(QtViewTest, ALongStatusIsDrawnCutWithAnEllipsisAndKeptWholeElsewhere) {
  MainWindow w(loop_);
  views_.Show(w);
  auto* status = Widget<QLabel>(w, w.标签_状态1);
  ASSERT_NE(status, nullptr);
  const struct {
    const char* text;
    bool cut;
  } cases[] = {
      {" | 已连接", false},
      {" | 连接失败：系统内核不支持 PPP（没有 /dev/ppp）", true},
      {" | 连接失败：未安装 SSTP 插件，请安装 network-manager-sstp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    w.标签_状态1.SetText(c.text);
    const QString whole = QString::fromUtf8(c.text);
    EXPECT_EQ(w.标签_状态1.text(), c.text);
    EXPECT_EQ(status->text(), whole);
    EXPECT_EQ(status->accessibleName(), whole);
    EXPECT_EQ(status->toolTip(), c.cut ? whole : QString());
    EXPECT_EQ(status->size(), QSize(120, 16));
    const QImage drawn = status->grab().toImage();
    if (!c.cut) {
      EXPECT_EQ(drawn, DrawnAs(status, whole));
      continue;
    }
    EXPECT_NE(drawn, DrawnAs(status, whole));  // not merely clipped
    // The widest beginning whose ellipsis still fits is what it draws.
    const QFontMetrics metrics(status->font());
    QString fitting;
    for (qsizetype n = whole.size() - 1; n > 0 && fitting.isEmpty(); --n) {
      const QString text = whole.left(n) + QChar(0x2026);
      if (metrics.horizontalAdvance(text) <= status->contentsRect().width()) fitting = text;
    }
    EXPECT_GT(fitting.size(), 4);
    EXPECT_EQ(drawn, DrawnAs(status, fitting));
  }
  views_.Remove(w);
}

// What the desktop notifications ask: whether the user has the window
// before them.
TEST_F(QtViewTest, AWindowIsInFrontWhileShownUnminimisedAndActive) {
  MainWindow main(loop_);
  ConfirmWindow other(loop_);
  views_.Show(main);
  ASSERT_TRUE(QTest::qWaitForWindowActive(views_.ViewOf(main)));
  EXPECT_TRUE(views_.IsInFront(main));
  views_.Minimise(main);
  EXPECT_FALSE(views_.IsInFront(main));
  views_.Show(main);
  views_.ViewOf(main)->showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowActive(views_.ViewOf(main)));
  views_.Show(other);  // another window takes the front
  ASSERT_TRUE(QTest::qWaitForWindowActive(views_.ViewOf(other)));
  EXPECT_FALSE(views_.IsInFront(main));
  views_.Remove(other);
  views_.Show(main);
  ASSERT_TRUE(QTest::qWaitForWindowActive(views_.ViewOf(main)));
  views_.Hide(main);
  EXPECT_FALSE(views_.IsInFront(main));
  views_.Remove(main);
}

TEST_F(QtViewTest, TabAndEnterGoToTheEditBoxHandlers) {
  LoginWindow w(loop_);
  int keys = 0;
  w.编辑框_密码.onKey = [&](int key) {
    keys += key == EditBox::kKeyEnter;
    return true;
  };
  views_.Show(w);
  QTest::keyClick(Widget<QLineEdit>(w, w.编辑框_密码), Qt::Key_Return);
  EXPECT_EQ(keys, 1);
}

TEST_F(QtViewTest, TabPagesShowTheirControlsOnly) {
  MainWindow w(loop_);
  views_.Show(w);
  QWidget* connect = views_.WidgetOf(w, w.按钮_连接);
  QWidget* pptp = views_.WidgetOf(w, w.单选框_PPTP);
  ASSERT_TRUE(connect && pptp);
  EXPECT_EQ(views_.ViewOf(w)->size(), QSize(900, 550));
  EXPECT_TRUE(connect->isVisible());
  EXPECT_FALSE(pptp->isVisible());
  w.选择夹EX1.SetCurrent(MainWindow::kSettingsPage);
  EXPECT_FALSE(connect->isVisible());
  EXPECT_TRUE(pptp->isVisible());
  EXPECT_EQ(connect->mapTo(views_.ViewOf(w), QPoint(0, 0)), QPoint(200 + 464, 56 + 343));
}

TEST_F(QtViewTest, ListRowsComeFromTheState) {
  MainWindow w(loop_);
  w.超级列表框EX1.SetColumns({{"名称", 300}, {"运营商", 120}});
  std::vector<ListRow> rows;
  for (int i = 0; i < 100000; ++i)
    rows.push_back({{{"深圳" + std::to_string(i), ""}, {"电信", ""}}, i, 0});
  w.超级列表框EX1.SetRows(std::move(rows));
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, w.超级列表框EX1));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->model()->rowCount(), 100000);
  EXPECT_EQ(table->model()->index(99999, 0).data().toString(), QString("深圳99999"));
  EXPECT_EQ(table->model()->headerData(1, Qt::Horizontal).toString(), QString("运营商"));
  views_.Remove(w);  // a view goes before its window, as the shell does it
}

TEST_F(QtViewTest, MarkedRowsRedrawAloneWithIconAndColour) {
  MainWindow w(loop_);
  w.超级列表框EX1.SetColumns({{"", 60}, {"名称", 300}});
  w.超级列表框EX1.SetRows(
      {{{{}, {"深圳", ""}}, 1, 0}, {{{}, {"广州", ""}}, 2, 0}, {{{"内蒙古自治区", ""}, {}}, 3, 0}});
  int clicked = -1;
  w.超级列表框EX1.onClick = [&](int row) { clicked = row; };
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, w.超级列表框EX1));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->columnSpan(2, 0), 2);  // a header row draws across the row
  EXPECT_EQ(table->columnSpan(1, 0), 1);
  QSignalSpy resets(table->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(table->model(), &QAbstractItemModel::dataChanged);
  w.超级列表框EX1.SetCell(1, 0, {"", "marker.png"});
  w.超级列表框EX1.SetRowColour(1, 0xF99F08);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(changes.count(), 2);
  const QPixmap icon = table->model()->index(1, 0).data(Qt::DecorationRole).value<QPixmap>();
  EXPECT_EQ(icon.size(), QSize(16, 16));
  EXPECT_EQ(table->model()->index(1, 1).data(Qt::ForegroundRole).value<QColor>(),
            QColor(249, 159, 8));
  EXPECT_FALSE(table->model()->index(0, 0).data(Qt::DecorationRole).isValid());

  QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                    table->visualRect(table->model()->index(1, 1)).center());
  EXPECT_EQ(clicked, 1);
  views_.Remove(w);
}

TEST_F(QtViewTest, HugeTextsAreDrawnShortened) {
  MainWindow w(loop_);
  const std::string huge(1 << 20, 'x');
  w.超级列表框EX1.SetColumns({{"", 60}, {"名称", 300}});
  w.超级列表框EX1.SetRows({{{{huge, ""}, {}}, 1, 0}});
  w.组合框_选择区域.SetItems({{huge, 1}});
  w.标签_已选线路.SetText("已选线路：" + huge);
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, w.超级列表框EX1));
  const QString cell = table->model()->index(0, 0).data().toString();
  EXPECT_EQ(cell.size(), 257);
  EXPECT_TRUE(cell.endsWith(QChar(0x2026)));
  EXPECT_LE(Widget<QComboBox>(w, w.组合框_选择区域)->itemText(0).size(), 257);
  EXPECT_LE(Widget<QLabel>(w, w.标签_已选线路)->text().size(), 257);
  EXPECT_EQ(w.标签_已选线路.text().size(), huge.size() + 15);  // the state keeps it whole
  views_.Remove(w);
}

TEST_F(QtViewTest, MenuPopsUpWithItsEntriesAndRunsTheChoice) {
  MainWindow w(loop_);
  views_.Show(w);
  auto& entries = w._右键菜单.entries();
  int refreshed = 0;
  entries[0].onChoose = [&] { ++refreshed; };
  entries[9].enabled = false;
  views_.Popup(w, w._右键菜单);
  auto* menu = views_.ViewOf(w)->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 11);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[9]->text(), QString("加入收藏(&S)"));
  EXPECT_FALSE(actions[9]->isEnabled());
  actions[0]->trigger();
  EXPECT_EQ(refreshed, 1);
  views_.Remove(w);  // takes the menu with it
}

TEST_F(QtViewTest, QtLoopRunsPostsFromOtherThreadsInOrder) {
  std::vector<int> seen;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) loop_.Post([&seen, i] { seen.push_back(i); });
    loop_.PostAndWait([&] { seen.push_back(-1); });
  });
  loop_.RunUntil([&] { return seen.size() == 51; });
  worker.join();
  ASSERT_EQ(seen.size(), 51u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[49], 49);
  EXPECT_EQ(seen[50], -1);
  int ticks = 0;
  auto id = loop_.StartTimer(10, [&] { ++ticks; });
  loop_.Pause(100);
  loop_.StopTimer(id);
  EXPECT_GE(ticks, 3);
}

// Every text the program itself shows in a control, beside the design
// texts: the widest fixed texts, and built texts whose variable part the
// program makes (numbers, an address). Names and places from the service
// are data and may be cut.
const std::map<std::string, std::vector<std::string>>& ProgramTexts() {
  static const std::map<std::string, std::vector<std::string>> texts = {
      {"编辑框_账号", {"用户名/手机号"}},
      {"编辑框_密码", {"密码"}},
      {"按钮_登录", {"登录中..", "登录"}},
      {"标签_状态", {"数据错误", "登录错误:\"账号已到期，请续费后再登录\""}},
      {"标签_到期时间", {"2027-12-31 23:59:59到期"}},
      {"编辑框_搜索", {"输入线路名称", "延迟:50-200"}},
      {"标签_已选线路", {"已选线路：未选择", "已选线路： | "}},
      {"标签_当前IP",
       {"当前IP：未连接", "当前IP：查询错误...", "当前IP：查询中...", "当前IP：255.255.255.255"}},
      {"标签_归属地", {"归属地：未连接", "归属地：查询错误...", "归属地：查询中..."}},
      {"按钮_连接", {"连  接", "断  开", "连接中..", "断开中.."}},
      {"标签_状态0",
       {"状态：未连接", "状态：已断开", "状态：已连接", "状态：连接中..", "状态：断开中.."}},
      {"标签_状态1",
       {" | 更新节点中...", " | 更新节点 已完成", " | 更新节点 错误", " | 处理节点数据错误",
        " | 下载节点数据错误:1", " | 下载节点数据错误:2", " | 连接VPN失败 请重启系统",
        " | 节点断开中..", " | 节点已断开", " | 连接失败,请重启电脑", " | 已禁用网卡",
        " | 禁用网卡失败", " | 恢复网卡失败", " | 定时 重新连接中..", " | 一键切换 断开中...",
        " | 一键切换 等待重连..", " | 连接VPN失败"}},
      {"标签_状态2",
       {" (单击选中/右键菜单)", " | (全部线路) 共:3100个节点 | 正常:3000个 | 故障:100个",
        " | (收藏线路) 共:1200个节点 | 正常:1100个 | 故障:100个",
        "(搜索节点)共:3100个节点 | 正常:3000个 | 故障:100个"}},
      {"编辑框_重连", {"9999", "30"}},
      {"按钮_恢复网卡", {"执行中", "恢复网卡"}},
      {"标签_温馨提示", {"是否确定退出程序？", "是否确定注销？"}},
  };
  return texts;
}

// The room a widget's text has: its own width, up to where a control beside
// it on the same row begins (the settings page's boxes end under a button).
int Room(QWidget* widget) {
  const QRect box = widget->geometry();
  int right = box.right() + 1;
  for (QObject* o : widget->parentWidget()->children()) {
    auto* other = qobject_cast<QWidget*>(o);
    if (other == nullptr || other == widget || !other->isVisibleTo(widget->window())) continue;
    const QRect g = other->geometry();
    const bool sameRow = g.top() < box.bottom() && g.bottom() > box.top();
    if (sameRow && g.left() > box.left() && g.left() < right) right = g.left();
  }
  return right - box.left();
}

// The width `control`'s widget needs to show `text` whole, in its own font:
// what the widget asks for, or for an edit box the text beside its frame and
// margins.
int NeededWidth(Control& control, QWidget* widget, const std::string& text) {
  control.SetText(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const int chrome = edit->width() - contents.width() + 2 * 2;  // the text's own margin
    return QFontMetrics(edit->font()).horizontalAdvance(QString::fromStdString(text)) + chrome;
  }
  return widget->sizeHint().width();
}

TEST_F(QtViewTest, EveryTextFitsItsControl) {
  LoginWindow login(loop_);
  MainWindow main(loop_);
  ConfirmWindow confirm(loop_);
  AdapterWindow adapters(loop_);
  std::vector<std::string> misfits;
  auto measure = [&](Window* w) {
    for (Control* c : w->controls()) {
      QWidget* widget = views_.WidgetOf(*w, *c);
      if (widget == nullptr || !widget->isVisibleTo(views_.ViewOf(*w)) ||
          c->kind() == ControlKind::ListBox || c->kind() == ControlKind::PictureBox ||
          c->kind() == ControlKind::ComboBox)
        continue;
      if (c->name() == "按钮_关闭" || c->name() == "按钮_最小化") continue;  // drawn glyphs
      std::vector<std::string> texts;
      if (!c->designText().empty()) texts.push_back(c->designText());
      auto more = ProgramTexts().find(c->name());
      if (more != ProgramTexts().end())
        texts.insert(texts.end(), more->second.begin(), more->second.end());
      for (const std::string& text : texts) {
        const int needed = NeededWidth(*c, widget, text);
        if (needed > Room(widget))
          misfits.push_back(w->name() + "." + c->name() + " \"" + text + "\" needs " +
                            std::to_string(needed) + " of " + std::to_string(Room(widget)));
      }
    }
  };
  for (Window* w : std::initializer_list<Window*>{&login, &main, &confirm, &adapters}) {
    views_.Show(*w);
    measure(w);
  }
  main.选择夹EX1.SetCurrent(MainWindow::kSettingsPage);  // the other page's controls
  measure(&main);
  for (const std::string& m : misfits) ADD_FAILURE() << m;
  views_.Remove(login);
  views_.Remove(main);
  views_.Remove(confirm);
  views_.Remove(adapters);
}

// The density of the screen these tests run on: QT_SCALE_FACTOR, which
// the ui_qt_tests_1.5x and ui_qt_tests_2x runs set.
qreal Density() { return qApp->devicePixelRatio(); }

// `source` drawn smoothly over a picture of `size` pixels filled with
// `background`, as a widget draws a picture into its box.
QImage Painted(const QImage& source, QSize size, QColor background = Qt::white) {
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(background);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect(QPoint(0, 0), size), source);
  return out;
}

// The mean difference of two pictures of one size, per pixel and channel.
double Difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  double sum = 0;
  for (int r = 0; r < x.height(); ++r) {
    for (int c = 0; c < x.width(); ++c) {
      const QRgb p = x.pixel(c, r), q = y.pixel(c, r);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
    }
  }
  return sum / (4.0 * x.width() * x.height());
}

// On a high-density screen every picture is drawn from its dense source,
// not enlarged from the plain one: the drawn pixels are the dense
// source's, and the plain source enlarged differs from them.
TEST_F(QtViewTest, PicturesAreDrawnFromSourcesAsDenseAsTheScreen) {
  const qreal ratio = Density();
  if (ratio == 1) GTEST_SKIP() << "needs QT_SCALE_FACTOR above 1, as in ui_qt_tests_2x";
  MainWindow main(loop_);
  ConfirmWindow confirm(loop_);
  views_.Show(main);
  views_.Show(confirm);
  // The separator is a band of whole design pixels: at 1.5 its edges fall
  // between device pixels, as soft from either source.
  const bool whole = ratio == std::round(ratio);
  const struct {
    QWidget* widget;
    const char* picture;
    bool plainLooksOtherwise;
  } cases[] = {{views_.WidgetOf(main, main.图片框_头像), "avatar.jpg", true},
               {views_.WidgetOf(main, main.图片框EX1), "separator.png", whole},
               {views_.ViewOf(confirm)->findChild<QWidget*>("图片_提示"), "app.png", true}};
  for (const auto& c : cases) {
    ASSERT_NE(c.widget, nullptr) << c.picture;
    // A grab draws the widget's own background behind the picture.
    const QImage drawn = c.widget->grab().toImage();
    ASSERT_EQ(drawn.size(), c.widget->size() * ratio) << c.picture;
    const QColor behind = c.widget->palette().color(QPalette::Window);
    const double fromDense = Difference(
        drawn, Painted(ImageOf(PictureForRatio(c.picture, ratio).name), drawn.size(), behind));
    const double fromPlain = Difference(drawn, Painted(ImageOf(c.picture), drawn.size(), behind));
    EXPECT_LT(fromDense, 0.5) << c.picture;
    if (c.plainLooksOtherwise) {
      EXPECT_GT(fromPlain, 1.0) << c.picture;
    }
  }
  const QPixmap avatar = PixmapOf("avatar.jpg", ratio);
  EXPECT_EQ(avatar.devicePixelRatio(), 2);
  EXPECT_EQ(avatar.size(), QSize(152, 152));
  EXPECT_EQ(avatar.deviceIndependentSize(), QSizeF(76, 76));
  views_.Remove(main);
  views_.Remove(confirm);
}

// The list's marker is drawn from the dense source too.
TEST_F(QtViewTest, TheListsMarkerIsAsDenseAsTheScreen) {
  const qreal ratio = Density();
  if (ratio == 1) GTEST_SKIP() << "needs QT_SCALE_FACTOR above 1, as in ui_qt_tests_2x";
  MainWindow w(loop_);
  w.超级列表框EX1.SetColumns({{"", 60}, {"名称", 300}});
  w.超级列表框EX1.SetRows({{{{"", "marker.png"}, {"深圳", ""}}, 1, 0}});
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, w.超级列表框EX1));
  ASSERT_NE(table, nullptr);
  const QPixmap icon = table->model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
  EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(16, 16));
  // As the view's delegate draws it: through an icon, at the screen's density.
  const QImage shown = QIcon(icon).pixmap(QSize(16, 16), ratio).toImage();
  ASSERT_EQ(shown.size(), QSize(16, 16) * ratio);
  const QImage drawn = Painted(shown, shown.size());
  EXPECT_LT(Difference(drawn, Painted(ImageOf("marker@2x.png"), drawn.size())), 0.5);
  EXPECT_GT(Difference(drawn, Painted(ImageOf("marker.png"), drawn.size())), 1.0);
  views_.Remove(w);
}

// Pixels of `image` inside `rect` that satisfy `is`.
int CountPixels(const QImage& image, const QRect& rect, const std::function<bool(QColor)>& is) {
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) n += is(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}
bool Orange(QColor c) {
  return c.red() > 200 && c.green() > 110 && c.green() < 200 && c.blue() < 90;
}
bool Dark(QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }

TEST_F(QtViewTest, AClickedRowIsMarkedByItsColourAloneAndARightClickMarksNothing) {
  MainWindow w(loop_);
  ListBox& list = w.超级列表框EX1;
  list.SetColumns({{"", 60}, {"名称", 300}});
  list.SetRowHeight(38);
  list.SetRows({{{{}, {"深圳深圳深圳", ""}}, 1, 0}, {{{}, {"广州广州广州", ""}}, 2, 0}});
  // What the window's logic does with a click: the row's colour and marker.
  list.onClick = [&list](int row) {
    list.SetRowColour(row, 0xF99F08);
    list.SetCell(row, 0, {"", "marker.png"});
  };
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, list));
  ASSERT_NE(table, nullptr);
  const QRect second = table->visualRect(table->model()->index(1, 1));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, second.center());
  const QRect first = table->visualRect(table->model()->index(0, 1));
  QTest::mouseClick(table->viewport(), Qt::RightButton, {}, first.center());
  QApplication::processEvents();

  const QImage shot = table->viewport()->grab().toImage();
  const QRect secondRow(0, second.top(), table->viewport()->width(), second.height());
  const QRect firstRow(0, first.top(), table->viewport()->width(), first.height());
  EXPECT_GT(CountPixels(shot, secondRow, Orange), 20);  // the orange font shows
  EXPECT_EQ(CountPixels(shot, secondRow, Dark), 0);     // nothing draws it black
  // Neither row has a band of its own: their backgrounds stay white.
  EXPECT_EQ(shot.pixelColor(second.right() - 2, second.top() + 2), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(first.right() - 2, first.top() + 2), QColor(Qt::white));
  EXPECT_GT(CountPixels(shot, firstRow, Dark), 20);  // the other row in its own colour
  views_.Remove(w);
}

// The number of pixel columns of `image` with a pixel that satisfies `is`.
int Columns(const QImage& image, const std::function<bool(QColor)>& is) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x)
    n += CountPixels(image, QRect(x, 0, 1, image.height()), is) > 0 ? 1 : 0;
  return n;
}
// Lighter than the text's ink and its edges, darker than the boxes' frames.
bool Grey(QColor c) {
  return c.red() > 110 && c.red() < 215 && std::abs(c.red() - c.green()) < 12 &&
         std::abs(c.green() - c.blue()) < 12;
}

// The empty boxes of a first start and the search box the user is in draw
// their hints in grey, never as the box's text; what the user types then
// shows in the text's dark ink, also as the masked box's dots.
TEST_F(QtViewTest, EmptyBoxesDrawTheirHintsInGreyAndNeverAsText) {
  LoginWindow login(loop_);
  account::LoginInputs inputs;
  account::BindLoginWindow(login, inputs, [] {});
  testing::TempDir noAppIni;
  account::LoadCredentials(login, inputs, noAppIni.path());
  MainWindow main(loop_);
  catalogue::CatalogueView list;
  list.window = &main;
  catalogue::BindListViews(list);
  views_.Show(login);
  views_.Show(main);
  const struct {
    Window& window;
    EditBox& box;
    const char* hint;
    bool masked;
  } boxes[] = {
      {login, login.编辑框_账号, "用户名/手机号", false},
      {login, login.编辑框_密码, "密码", true},
      {main, main.编辑框_搜索, "延迟:50-200", false},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.box.name());
    auto* edit = Widget<QLineEdit>(b.window, b.box);
    ASSERT_NE(edit, nullptr);
    // The search box holds its placeholder text until the user is in it.
    if (b.box.text() == catalogue::kSearchPlaceholder) {
      views_.ViewOf(b.window)->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(views_.ViewOf(b.window)));
      QTest::mouseClick(edit, Qt::LeftButton);
    }
    EXPECT_EQ(b.box.text(), "");
    EXPECT_EQ(edit->text(), QString());
    EXPECT_EQ(edit->placeholderText(), QString(b.hint));
    EXPECT_EQ(edit->echoMode() == QLineEdit::Password, b.masked);
    QImage shot = edit->grab().toImage();
    EXPECT_GT(Columns(shot, Grey), 10);  // the hint
    EXPECT_LE(Columns(shot, Dark), 1);   // at most the text cursor

    QTest::keyClicks(edit, "abc123");
    EXPECT_EQ(b.box.text(), "abc123");
    shot = edit->grab().toImage();
    EXPECT_GT(Columns(shot, Dark), 5);
  }
  views_.Remove(login);
  views_.Remove(main);
}

bool White(QColor c) { return c.red() > 240 && c.green() > 240 && c.blue() > 240; }

// A ticked box shows a tick: white strokes inside the accent's square.
TEST_F(QtViewTest, ATickedCheckBoxShowsATick) {
  LoginWindow w(loop_);
  w.选择框_记住密码.SetChecked(true);
  views_.Show(w);
  auto* box = Widget<QCheckBox>(w, w.选择框_记住密码);
  ASSERT_NE(box, nullptr);
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()
                              ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                              .adjusted(2, 2, -2, -2);
  const QImage shot = box->grab().toImage();
  EXPECT_GT(CountPixels(shot, indicator, Orange), 10);
  EXPECT_GT(CountPixels(shot, indicator, White), 5);
  views_.Remove(w);
}

// The title "Dudivizo" stands in the middle of the sign-in window.
// Where a button is drawn in `shown` (a window's picture at the screen's
// density): the box around its ink inside `box`, in the picture's pixels.
QRect DrawnAt(const QImage& shown, const QRect& box, const std::function<bool(QColor)>& ink) {
  QRect drawn;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (ink(shown.pixelColor(x, y))) drawn |= QRect(x, y, 1, 1);
  return drawn;
}
bool GreyInk(QColor c) { return c.red() == c.green() && c.green() == c.blue() && c.red() < 0xC0; }

// A press at the middle of each button as the screen shows it, given to
// the window as the window system gives it, clicks that button and no
// other: what is drawn and where it is pressed agree at every density.
TEST_F(QtViewTest, APressAtTheMiddleOfAButtonAsDrawnClicksIt) {
  LoginWindow login(loop_);
  MainWindow main(loop_);
  ConfirmWindow confirm(loop_);
  AdapterWindow adapters(loop_);
  const qreal ratio = Density();
  int pressed = 0;
  for (Window* w : std::initializer_list<Window*>{&login, &main, &confirm, &adapters}) {
    std::string clicked;
    for (Control* c : w->controls()) {
      if (auto* b = dynamic_cast<Button*>(c)) b->onClick = [&clicked, b] { clicked = b->name(); };
    }
    views_.Show(*w);
    QWidget* view = views_.ViewOf(*w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->windowHandle()));
    const QImage shown = view->grab().toImage();
    for (Control* c : w->controls()) {
      auto* button = qobject_cast<QAbstractButton*>(views_.WidgetOf(*w, *c));
      if (c->kind() != ControlKind::Button || button == nullptr || !button->isVisibleTo(view) ||
          !button->isEnabled())
        continue;
      const QRect box(button->mapTo(view, QPoint(0, 0)) * ratio, button->size() * ratio);
      const bool glyph = qobject_cast<QPushButton*>(button) == nullptr;
      const QRect drawn = DrawnAt(shown, box, glyph ? GreyInk : Orange);
      ASSERT_FALSE(drawn.isEmpty()) << w->name() << "." << c->name();
      clicked.clear();
      QTest::mouseClick(view->windowHandle(), Qt::LeftButton, {},
                        (QRectF(drawn).center() / ratio).toPoint());
      EXPECT_EQ(clicked, c->name()) << w->name() << " at " << ratio;
      ++pressed;
    }
    views_.Remove(*w);
  }
  EXPECT_GE(pressed, 10);
}

TEST_F(QtViewTest, TheSignInWindowsTitleIsCentred) {
  LoginWindow w(loop_);
  views_.Show(w);
  const QImage shot = views_.ViewOf(w)->grab().toImage();
  const Geometry& title = w.标签_登录标题.geometry();
  int left = shot.width(), right = -1;
  for (int x = title.x; x < title.x + title.width; ++x) {
    if (CountPixels(shot, QRect(x, title.y, 1, title.height), Orange) == 0) continue;
    left = std::min(left, x);
    right = std::max(right, x);
  }
  ASSERT_GE(right, left);
  EXPECT_NEAR((left + right) / 2.0, w.width() / 2.0, 2.0);
  views_.Remove(w);
}

// The region box's arrow is drawn in grey with no dark frame around it,
// and its list opens on the skin's white with the chosen item in the
// accent's light tint.
TEST_F(QtViewTest, TheRegionBoxHasASoftArrowAndItsListIsInTheSkin) {
  MainWindow w(loop_);
  w.组合框_选择区域.SetItems({{"收藏线路", -1}, {"全部线路", 0}, {"北京市", 1}});
  w.组合框_选择区域.SetSelected(1);
  views_.Show(w);
  auto* box = Widget<QComboBox>(w, w.组合框_选择区域);
  ASSERT_NE(box, nullptr);
  const QImage shot = box->grab().toImage();
  const QRect arrow(box->width() - 22, 1, 21, box->height() - 2);  // inside the frame
  EXPECT_EQ(CountPixels(shot, arrow, Dark), 0);
  EXPECT_GT(CountPixels(shot, arrow, Grey), 3);

  box->showPopup();
  QAbstractItemView* list = box->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
  const QImage open = list->viewport()->grab().toImage();
  const QRect chosen = list->visualRect(list->model()->index(1, 0));
  const QRect other = list->visualRect(list->model()->index(2, 0));
  const QColor tint(0xFF, 0xF1, 0xDA);
  EXPECT_GT(CountPixels(open, chosen, [&](QColor c) { return c == tint; }), chosen.width());
  EXPECT_GT(CountPixels(open, other, [](QColor c) { return c == QColor(Qt::white); }),
            other.width() * other.height() / 2);
  box->hidePopup();
  views_.Remove(w);
}

TEST_F(QtViewTest, DisabledMenuEntriesAreGreyed) {
  MainWindow w(loop_);
  views_.Show(w);
  auto& entries = w._右键菜单.entries();
  entries[2].enabled = false;  // 连接VPN(&Q)
  entries[3].enabled = true;   // 断开VPN(&W)
  views_.Popup(w, w._右键菜单);
  auto* menu = views_.ViewOf(w)->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  QApplication::processEvents();
  const QImage shot = menu->grab().toImage();
  auto darkest = [&](int entry) {
    const QRect r = menu->actionGeometry(menu->actions()[entry]);
    int least = 255 * 3;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        least = std::min(least, c.red() + c.green() + c.blue());
      }
    return least;
  };
  EXPECT_GT(darkest(2), darkest(3) + 3 * 60);  // the disabled entry's ink is far lighter
  views_.Remove(w);
}

TEST_F(QtViewTest, LosingTheFocusToAnythingRunsTheFocusLostRuleOnce) {
  MainWindow w(loop_);
  w.超级列表框EX1.SetColumns({{"", 60}, {"名称", 300}});
  w.超级列表框EX1.SetRows({{{{}, {"深圳", ""}}, 1, 0}});
  EditBox& search = w.编辑框_搜索;
  int lost = 0;
  // The search box's own rule: its placeholder comes back when left empty.
  search.onFocus = [&](bool focused) {
    if (focused && search.text() == "输入线路名称") search.SetText("");
    if (!focused) {
      ++lost;
      if (search.text().empty()) search.SetText("输入线路名称");
    }
  };
  views_.Show(w);
  QWidget* view = views_.ViewOf(w);
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view));
  auto* box = Widget<QLineEdit>(w, search);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, w.超级列表框EX1));
  QWidget other;
  const struct {
    const char* where;
    std::function<void()> click;
  } elsewhere[] = {
      {"a row",
       [&] {
         QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                           table->visualRect(table->model()->index(0, 1)).center());
       }},
      {"a button", [&] { QTest::mouseClick(Widget<QPushButton>(w, w.按钮_搜索), Qt::LeftButton); }},
      {"the window's background",
       [&] {
         QTest::mouseClick(view, Qt::LeftButton, {}, {450, 530});
       }},
      {"another window",
       [&] {
         other.show();
         other.activateWindow();
         ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
       }},
  };
  for (const auto& e : elsewhere) {
    lost = 0;
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view));
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->hasFocus()) << e.where;
    EXPECT_EQ(search.text(), "") << e.where;
    e.click();
    EXPECT_EQ(lost, 1) << e.where;
    EXPECT_EQ(search.text(), "输入线路名称") << e.where;
    EXPECT_EQ(box->text(), QString("输入线路名称")) << e.where;
  }
  views_.Remove(w);
}

TEST_F(QtViewTest, TheTabControlClipsItsPagesControls) {
  MainWindow w(loop_);
  views_.Show(w);
  const QImage shot = views_.ViewOf(w)->grab().toImage();
  // 图片框EX5 starts 48 pixels left of the tab control, on row 56 + 305.
  const int ruleRow = 56 + 305;
  const QColor background = shot.pixelColor(190, ruleRow + 20);
  EXPECT_NE(shot.pixelColor(202, ruleRow), background);  // drawn inside the tab control
  // Between the 软件设置 button, which ends at 181, and the tab control.
  for (int x = 184; x < 200; ++x)
    EXPECT_EQ(shot.pixelColor(x, ruleRow), background) << "x " << x;  // not over the left panel
  views_.Remove(w);
}

TEST_F(QtViewTest, AClickKeepsTheListWhereItIsAndNewRowsStartAtTheTop) {
  MainWindow w(loop_);
  ListBox& list = w.超级列表框EX1;
  list.SetColumns({{"", 60}, {"名称", 300}});
  list.SetRowHeight(38);
  auto rows = [](int n) {
    std::vector<ListRow> out;
    for (int i = 0; i < n; ++i) out.push_back({{{}, {"深圳" + std::to_string(i), ""}}, i + 1, 0});
    return out;
  };
  list.SetRows(rows(100));
  list.onClick = [&list](int row) { list.SetRowColour(row, 0xF99F08); };
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, list));
  ASSERT_NE(table, nullptr);
  table->verticalScrollBar()->setValue(20);
  QSignalSpy resets(table->model(), &QAbstractItemModel::modelReset);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                    table->visualRect(table->model()->index(22, 1)).center());
  EXPECT_EQ(list.selected(), 22);
  EXPECT_EQ(resets.count(), 0);  // a click redraws its row, not the list
  EXPECT_EQ(table->verticalScrollBar()->value(), 20);
  EXPECT_EQ(table->rowAt(0), 20);  // the thumb and the rows agree

  list.SetRows(rows(50));  // another view: its rows from the first one
  EXPECT_EQ(table->verticalScrollBar()->value(), 0);
  EXPECT_EQ(table->rowAt(0), 0);
  views_.Remove(w);
}

TEST_F(QtViewTest, TheNamesColumnMakesRoomForTheScrollBar) {
  MainWindow w(loop_);
  ListBox& list = w.超级列表框EX1;
  const std::vector<ListColumn> design = {
      {"", 60}, {"名称", 300}, {"运营商", 150}, {"状态", 100}, {"延迟", 70}};
  list.SetColumns(design);
  list.SetRowHeight(38);
  views_.Show(w);
  auto* table = qobject_cast<QTableView*>(views_.WidgetOf(w, list));
  ASSERT_NE(table, nullptr);
  for (const int count : {3, 100}) {
    std::vector<ListRow> rows;
    for (int i = 0; i < count; ++i)
      rows.push_back(
          {{{}, {"深圳" + std::to_string(i), ""}, {"电信", ""}, {"正常", ""}, {"1003ms", ""}},
           i + 1,
           0});
    list.SetRows(rows);
    // The view lays itself out on its next turn of the event loop.
    const bool bar = count == 100;
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->verticalScrollBar()->isVisible() == bar; }))
        << count << " rows";
    int total = 0;
    for (int c = 0; c < static_cast<int>(design.size()); ++c) {
      total += table->columnWidth(c);
      if (c != 1) {
        EXPECT_EQ(table->columnWidth(c), design[c].width) << count << " rows, column " << c;
      }
    }
    EXPECT_EQ(total, table->viewport()->width()) << count << " rows";  // no gap, no bar
    EXPECT_LT(table->columnWidth(1), 300 + 1) << count << " rows";
    EXPECT_GT(table->columnWidth(1), 300 - 30) << count << " rows";
  }
  views_.Remove(w);
}

TEST_F(QtViewTest, AWindowOutlivesItsView) {
  // Changes after the view has gone reach no widget (AddressSanitizer
  // reports a use of the freed widgets otherwise). The other way round, a
  // view whose window went first, is what most tests here leave to the
  // fixture.
  MainWindow w(loop_);
  w.超级列表框EX1.SetColumns({{"", 60}, {"名称", 300}});
  views_.Show(w);
  views_.Remove(w);
  for (Control* c : w.controls()) {
    c->SetEnabled(false);
    c->SetVisible(false);
    c->SetText("after");
  }
  w.超级列表框EX1.SetRows({{{{}, {"深圳", ""}}, 1, 0}});
  w.选择框_自动最小化.SetChecked(true);
  w.选择夹EX1.SetCurrent(1);
}

TEST_F(QtViewTest, QtsOwnTextsReadInChinese) {
  ASSERT_TRUE(InstallChineseQtTexts());
  auto notice = MakeNotice("友情提醒:", "软件已运行");
  EXPECT_EQ(notice->button(QMessageBox::Ok)->text(), QString("确定"));
  EXPECT_EQ(notice->text(), QString("软件已运行"));
}

// Notices on a bus of the test's own, started with the session bus's rules.
class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() { QDBusConnection::connectToBus(QString::fromStdString(bus_.line()), kBusName); }
  ~NotifierTest() override { QDBusConnection::disconnectFromBus(kBusName); }

  // Everything sent on the notifier's connection so far has been answered.
  void Drain() {
    const QDBusMessage reply = QDBusConnection(kBusName).call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    QCoreApplication::processEvents();
  }

  static constexpr char kBusName[] = "dudivizo-notifier-test";
  testing::Helper bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=3"}};
  QtNotifier notifier_{kBusName};
};

TEST_F(NotifierTest, ANoticeReachesTheServiceWithTheProgramsNameAndIcon) {
  ASSERT_FALSE(bus_.line().empty()) << "dbus-daemon did not start";
  testing::NotificationService service(bus_.line());
  ASSERT_TRUE(service.registered());
  const std::string failure = "连接失败：未安装 SSTP 插件，请安装 network-manager-sstp";
  notifier_.Notify({"连接失败：广东省 | 深圳", failure});
  ASSERT_TRUE(testing::Eventually([&] { return !service.Received().empty(); }));
  const testing::Notification n = service.Received().at(0);
  EXPECT_EQ(n.appName, "Dudivizo");
  EXPECT_EQ(n.appIcon, "dudivizo");  // the name the package installs it under
  EXPECT_EQ(n.desktopEntry, "dudivizo");
  EXPECT_EQ(n.summary, "连接失败：广东省 | 深圳");
  EXPECT_EQ(n.body, failure);
  const QImage icon = ImageOf("dudivizo.ico");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(QSize(n.imageWidth, n.imageHeight), icon.size());
  EXPECT_EQ(n.replacesId, 0u);
  EXPECT_EQ(n.timeout, -1);  // as long as the desktop keeps notices
}

// A desktop without a notification service: the notice is refused by the
// bus and nothing is said of it; a service that comes later gets the next.
TEST_F(NotifierTest, WithoutAServiceANoticeGoesNowhereQuietly) {
  ASSERT_FALSE(bus_.line().empty()) << "dbus-daemon did not start";
  static std::vector<QString> said;
  said.clear();
  const QtMessageHandler before = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { said.push_back(text); });
  notifier_.Notify({"已连接", "已连接"});
  Drain();
  qInstallMessageHandler(before);
  EXPECT_TRUE(said.empty()) << said.front().toStdString();

  testing::NotificationService service(bus_.line());
  ASSERT_TRUE(service.registered());
  notifier_.Notify({"连接已断开", "连接已断开"});
  ASSERT_TRUE(testing::Eventually([&] { return !service.Received().empty(); }));
  Drain();
  ASSERT_EQ(service.Received().size(), 1u);
  EXPECT_EQ(service.Received()[0].summary, "连接已断开");
}

}  // namespace
}  // namespace dudivizo::ui

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
