/*
 * Checks the controls' contract: setters called from code never run handlers, while the User*
 * simulators do, and only when the control is enabled and the index is in range. It also checks
 * radio groups, item data and row data, menus, and the timer against the fake event loop's clock.
 * One test covers writes from another thread: with a control attached to a loop and a LifeToken,
 * such writes queue until ProcessPending, and are dropped once the token expires. Another test
 * checks that the observer list tolerates removal and addition while a notification is in
 * progress.
 */
#include "ui/controls.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_event_loop.h"

namespace dudivizo::ui {
namespace {

TEST(Controls, CodeNeverRunsHandlersButUserInputDoes) {
  Button button("按钮_登录", {150, 260, 80, 30}, "登录");
  CheckBox box("选择框_记住密码", {}, "记住密码");
  EditBox edit("编辑框_账号", {});
  ComboBox combo("组合框_选择区域", {}, "请选择区域");
  int clicks = 0, toggles = 0, edits = 0, picks = 0;
  button.onClick = [&] { ++clicks; };
  box.onClick = [&] { ++toggles; };
  edit.onChange = [&] { ++edits; };
  combo.onSelect = [&] { ++picks; };

  EXPECT_EQ(button.text(), "登录");  // the design text is the first text
  box.SetChecked(true);
  edit.SetText("demo");
  combo.AddItem("广东", 19);
  combo.SetSelected(0);
  // SetChecked, SetText, AddItem and SetSelected change state without running any handler.
  EXPECT_EQ(clicks + toggles + edits + picks, 0);

  button.UserClick();
  box.UserClick();
  edit.UserType("demo2");
  combo.UserSelect(0);
  EXPECT_EQ(clicks, 1);
  // The box was set checked above, so a user click toggles it off.
  EXPECT_FALSE(box.checked());
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(edit.text(), "demo2");
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(picks, 1);

  button.SetEnabled(false);
  button.UserClick();
  EXPECT_EQ(clicks, 1);  // a disabled button ignores clicks
}

TEST(Controls, RadioGroupKeepsOneChecked) {
  RadioButton pptp("单选框_PPTP", {}, "PPTP"), l2tp("单选框_L2TP", {}, "L2TP"),
      sstp("单选框_SSTP", {}, "SSTP");
  // Every radio gets the same group, so checking one unchecks the others.
  for (RadioButton* r : {&pptp, &l2tp, &sstp}) r->SetGroup({&pptp, &l2tp, &sstp});
  pptp.SetChecked(true);
  sstp.UserClick();
  EXPECT_FALSE(pptp.checked());
  EXPECT_FALSE(l2tp.checked());
  EXPECT_TRUE(sstp.checked());
}

TEST(Controls, ComboAndListKeepItemDataAndRangeCheckSelection) {
  ComboBox combo("组合框_选择区域", {});
  combo.SetItems({{"全部", 0}, {"北京", 1}});
  // Index 5 is out of range for two items, so the selection stays at none (-1).
  combo.SetSelected(5);
  EXPECT_EQ(combo.selected(), -1);
  combo.SetSelected(1);
  EXPECT_EQ(combo.items()[1].data, 1);

  ListBox list("超级列表框EX1", {5, 5, 680, 305});
  list.SetColumns({{"名称", 200}, {"运营商", 100}});
  list.SetRows({{{{"深圳", "marker"}, {"电信", ""}}, 0x00010001, 0}});
  // Column 3 on a two-cell row pads the row out to four cells.
  list.SetCell(0, 3, {"x", ""});
  // Row 7 does not exist, so the write is ignored and the list keeps one row.
  list.SetCell(7, 0, {"ignored", ""});
  ASSERT_EQ(list.rows().size(), 1u);
  EXPECT_EQ(list.rows()[0].cells.size(), 4u);
  EXPECT_EQ(list.rows()[0].data, 0x00010001);
  int clicked = -2;
  list.onClick = [&](int row) { clicked = row; };
  // Row 3 is out of range, so the handler does not run and clicked keeps -2.
  list.UserClick(3);
  EXPECT_EQ(clicked, -2);
  list.UserClick(0);
  EXPECT_EQ(clicked, 0);
  EXPECT_EQ(list.selected(), 0);
}

TEST(Controls, MenuRunsOnlyEnabledEntries) {
  Menu menu("_右键菜单");
  int chosen = 0;
  menu.entries() = {{"刷新列表", true, [&] { chosen = 1; }},
                    {"", true, [&] { chosen = 2; }},
                    {"连接", false, [&] { chosen = 3; }}};
  // Entry 1 has empty text and entry 2 is disabled, so neither runs. Index 9 is out of range.
  menu.UserChoose(1);
  menu.UserChoose(2);
  menu.UserChoose(9);
  EXPECT_EQ(chosen, 0);
  menu.UserChoose(0);
  EXPECT_EQ(chosen, 1);
}

TEST(Controls, WorkerWritesArePostedInOrderAndDroppedAfterTheWindowIsGone) {
  FakeEventLoop loop;
  auto token = std::make_unique<LifeToken>();
  Label status("标签_状态", {});
  Button login("按钮_登录", {}, "登录");
  status.Attach(&loop, token.get());
  login.Attach(&loop, token.get());
  std::vector<std::string> shown;
  status.AddObserver([&] { shown.push_back(status.text()); });
  std::thread worker([&] {
    login.SetText("登录中..");
    login.SetEnabled(false);
    status.SetText("first");
    status.SetText("数据错误");
  });
  worker.join();
  // The worker's writes are only queued; they apply on the UI thread when the loop is processed.
  EXPECT_EQ(login.text(), "登录");  // nothing changed off the UI thread
  loop.ProcessPending();
  EXPECT_EQ(login.text(), "登录中..");
  EXPECT_FALSE(login.enabled());
  // The observer sees both status texts, in the order the worker wrote them.
  EXPECT_EQ(shown, (std::vector<std::string>{"first", "数据错误"}));

  std::thread late([&] { status.SetText("too late"); });
  late.join();
  // The token expires before the queued write is processed, so that write is discarded.
  token->Expire();
  loop.ProcessPending();
  EXPECT_EQ(status.text(), "数据错误");
}

TEST(Controls, AnObserverTakenOffIsNotCalledAgainEvenDuringANotification) {
  Label status("标签_状态", {});
  std::vector<std::string> calls;
  uint64_t second = 0;
  status.AddObserver([&] { calls.push_back("first"); });
  // The lambda captures second by reference, so it reads the id assigned after AddObserver has
  // returned.
  second = status.AddObserver([&] {
    calls.push_back("second");
    status.RemoveObserver(second);  // takes itself off while being called
  });
  const uint64_t third = status.AddObserver([&] {
    calls.push_back("third");
    status.AddObserver([&] { calls.push_back("added"); });
  });
  status.SetText("a");
  // The observer added by "third" already runs within the same notification.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third", "added"}));

  calls.clear();
  status.RemoveObserver(third);
  status.RemoveObserver(third);  // a second time changes nothing
  status.SetText("b");
  // "second" removed itself and "third" was removed, which leaves "first" and "added".
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(Controls, TimerTicksAtItsPeriodAndZeroStopsIt) {
  FakeEventLoop loop;
  LifeToken token;
  Timer timer("时钟_连接后执行");
  timer.Attach(&loop, &token);
  int ticks = 0;
  timer.onTick = [&] { ++ticks; };
  timer.SetPeriod(1000);
  // With a 1000 ms period, 3500 ms gives ticks at 1000, 2000 and 3000.
  loop.Advance(3500);
  EXPECT_EQ(ticks, 3);
  timer.SetPeriod(0);
  loop.Advance(3000);
  EXPECT_EQ(ticks, 3);
  timer.SetPeriod(500);
  loop.Advance(1000);
  // Two ticks at the 500 ms period bring the total from 3 to 5.
  EXPECT_EQ(ticks, 5);
}

}  // namespace
}  // namespace dudivizo::ui
