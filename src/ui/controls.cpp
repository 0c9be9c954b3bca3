/*
 * Keeps each control's shown state and tells observers when it changes, with no drawing of its
 * own. Every setter wraps its change in Apply, which runs it at once on the user-interface thread
 * or posts it through the window's loop and life token; the change then calls Changed, which walks
 * the observer list. User* methods first check enabled or the index range, then go through the
 * same setter and only afterwards run the handler, so on the user-interface thread the handler
 * sees the new state. Before Attach, Apply runs every change on the calling thread.
 */
#include "ui/controls.h"

#include <algorithm>

namespace dudivizo::ui {

// text_ starts as a copy of designText_, which is declared before it and so already holds the
// moved-in value; reading the parameter here would copy an emptied string.
Control::Control(ControlKind kind, std::string name, Geometry geometry, std::string designText)
    : kind_(kind),
      name_(std::move(name)),
      geometry_(geometry),
      designText_(std::move(designText)),
      text_(designText_) {}

void Control::Attach(EventLoop* loop, const LifeToken* token) {
  loop_ = loop;
  token_ = token;
}

void Control::Apply(std::function<void()> change) {
  // Changes posted from other threads run in post order and are dropped once the token's owner has
  // expired.
  if (loop_ && token_ && !loop_->IsUiThread()) {
    loop_->PostFor(*token_, std::move(change));
  } else {
    change();
  }
}

// Ids start at 1 and grow by one, so 0 never names an observer; each function sits behind a
// shared_ptr so Changed can keep it alive while the list moves.
uint64_t Control::AddObserver(std::function<void()> observer) {
  observers_.push_back(
      {++lastObserver_, std::make_shared<std::function<void()>>(std::move(observer))});
  return lastObserver_;
}

void Control::RemoveObserver(uint64_t id) {
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [id](const Observer& o) { return o.id == id; });
  if (it == observers_.end()) return;
  // Erasing during a walk would shift the indices Changed is using, so the entry is only nulled
  // and the outermost walk erases it.
  if (notifying_ > 0) {
    it->call = nullptr;  // the list is being walked: dropped once it is done
  } else {
    observers_.erase(it);
  }
}

void Control::Changed() const {
  // An observer may add or take off observers, its own included: the walk
  // goes by index and holds the one it calls.
  ++notifying_;
  // size() is reread each step, so an observer added during the walk is called in the same walk;
  // the copied shared_ptr keeps a function alive even if it removes itself.
  for (size_t i = 0; i < observers_.size(); ++i) {
    if (std::shared_ptr<std::function<void()>> call = observers_[i].call) (*call)();
  }
  // Only the outermost of nested walks sweeps: an observer whose call causes another Changed
  // raises notifying_ to 2, and the inner walk leaves the nulled entries to the outer one.
  if (--notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return !o.call; });
}

void Control::SetText(std::string text) {
  Apply([this, text = std::move(text)]() mutable {
    // The comparison runs on the user-interface thread, against the text as it is then; an equal
    // text notifies no one.
    if (text_ == text) return;
    text_ = std::move(text);
    Changed();
  });
}

void Control::SetEnabled(bool enabled) {
  Apply([this, enabled] {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    Changed();
  });
}

void Control::SetVisible(bool visible) {
  Apply([this, visible] {
    if (visible_ == visible) return;
    visible_ = visible;
    Changed();
  });
}

PictureBox::PictureBox(std::string name, Geometry g, std::string picture)
    : Control(ControlKind::PictureBox, std::move(name), g), picture_(std::move(picture)) {}

void PictureBox::SetPicture(std::string picture) {
  // No equality check here: observers run even when the same picture is set again.
  Apply([this, picture = std::move(picture)]() mutable {
    picture_ = std::move(picture);
    Changed();
  });
}

void Button::UserClick() {
  if (enabled() && onClick) onClick();
}

void EditBox::SetMasked(bool masked) {
  Apply([this, masked] {
    masked_ = masked;
    Changed();
  });
}

void EditBox::SetPlaceholder(std::string placeholder) {
  Apply([this, placeholder = std::move(placeholder)]() mutable {
    placeholder_ = std::move(placeholder);
    Changed();
  });
}

// onChange runs even when the typed text equals the old one; SetText's check only skips the
// notification.
void EditBox::UserType(std::string text) {
  if (!enabled()) return;
  SetText(std::move(text));
  if (onChange) onChange();
}

void EditBox::UserFocus(bool focused) {
  if (onFocus) onFocus(focused);
}

// Without onKey every key counts as unhandled.
bool EditBox::UserKey(int key) { return onKey ? onKey(key) : false; }

void CheckBox::SetChecked(bool checked) {
  Apply([this, checked] {
    if (checked_ == checked) return;
    checked_ = checked;
    Changed();
  });
}

void CheckBox::UserClick() {
  if (!enabled()) return;
  // Toggles from the current state; on the user-interface thread the change is in place before
  // onClick runs.
  SetChecked(!checked_);
  if (onClick) onClick();
}

void RadioButton::UserClick() {
  if (!enabled()) return;
  // The pointer test skips this button when the group holds it; SetChecked's equality test means
  // only a button that was checked notifies.
  for (RadioButton* other : group_) {
    if (other != this) other->SetChecked(false);
  }
  SetChecked(true);
  if (onClick) onClick();
}

void ComboBox::SetItems(std::vector<ComboItem> items) {
  Apply([this, items = std::move(items)]() mutable {
    items_ = std::move(items);
    // Replacing the items always drops the selection; AddItem keeps it.
    selected_ = -1;
    Changed();
  });
}

void ComboBox::AddItem(std::string text, int64_t data) {
  Apply([this, text = std::move(text), data]() mutable {
    items_.push_back({std::move(text), data});
    Changed();
  });
}

void ComboBox::Clear() { SetItems({}); }

void ComboBox::SetSelected(int index) {
  Apply([this, index] {
    // With 3 items, index 3 or -5 both leave selected_ at -1.
    selected_ = index >= 0 && index < static_cast<int>(items_.size()) ? index : -1;
    Changed();
  });
}

void ComboBox::UserSelect(int index) {
  // Unlike SetSelected, an out-of-range pick is ignored outright and onSelect does not run.
  if (!enabled() || index < 0 || index >= static_cast<int>(items_.size())) return;
  SetSelected(index);
  if (onSelect) onSelect();
}

void ListBox::SetColumns(std::vector<ListColumn> columns) {
  Apply([this, columns = std::move(columns)]() mutable {
    columns_ = std::move(columns);
    // Observers compare layoutVersion_ with the value they last saw to tell a relayout from a
    // plain redraw.
    ++layoutVersion_;
    Changed();
  });
}

void ListBox::SetRowHeight(int height) {
  Apply([this, height] {
    rowHeight_ = height;
    ++layoutVersion_;
    Changed();
  });
}

void ListBox::SetRows(std::vector<ListRow> rows) {
  Apply([this, rows = std::move(rows)]() mutable {
    rows_ = std::move(rows);
    selected_ = -1;
    ++layoutVersion_;
    Changed();
  });
}

void ListBox::AddRow(ListRow row) {
  Apply([this, row = std::move(row)]() mutable {
    rows_.push_back(std::move(row));
    ++layoutVersion_;
    Changed();
  });
}

void ListBox::SetCell(int row, int column, ListCell cell) {
  Apply([this, row, column, cell = std::move(cell)]() mutable {
    // A column past the row's cells grows the row: column 4 on a row of 2 cells resizes it to 5,
    // the new cells empty.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0) return;
    auto& cells = rows_[static_cast<size_t>(row)].cells;
    if (static_cast<size_t>(column) >= cells.size()) cells.resize(static_cast<size_t>(column) + 1);
    cells[static_cast<size_t>(column)] = std::move(cell);
    // Cell and colour changes leave layoutVersion_ alone and report only this row.
    RowChanged(row);
  });
}

void ListBox::SetRowColour(int row, uint32_t colour) {
  Apply([this, row, colour] {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    rows_[static_cast<size_t>(row)].fontColour = colour;
    RowChanged(row);
  });
}

void ListBox::RowChanged(int row) {
  // changedRow_ holds the row only while observers run and goes back to -1, so every other change
  // reads as touching any row.
  changedRow_ = row;
  Changed();
  changedRow_ = -1;
}

void ListBox::SetSelected(int row) {
  Apply([this, row] {
    selected_ = row >= 0 && row < static_cast<int>(rows_.size()) ? row : -1;
    Changed();
  });
}

void ListBox::UserClick(int row) {
  if (!enabled() || row < 0 || row >= static_cast<int>(rows_.size())) return;
  SetSelected(row);
  if (onClick) onClick(row);
}

void ListBox::UserRightClick(int row) {
  // Any row, -1 or out of range included, reaches onRightClick; only enabled is checked.
  if (!enabled()) return;
  if (onRightClick) onRightClick(row);
}

TabControl::TabControl(std::string name, Geometry g, std::vector<std::string> tabs)
    : Control(ControlKind::TabControl, std::move(name), g), tabs_(std::move(tabs)) {}

void TabControl::SetCurrent(int index) {
  Apply([this, index] {
    // An out-of-range index or the current tab changes nothing and notifies no one.
    if (index < 0 || index >= static_cast<int>(tabs_.size()) || index == current_) return;
    current_ = index;
    Changed();
  });
}

// Does not check enabled, and onChange runs even when the tab was already current.
void TabControl::UserSelect(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  SetCurrent(index);
  if (onChange) onChange();
}

Timer::~Timer() {
  // Stopping the timer here keeps its tick, which captures this, from being called once the timer
  // is gone.
  if (id_ != 0 && loop()) loop()->StopTimer(id_);
}

void Timer::SetPeriod(int ms) {
  Apply([this, ms] {
    // Negative periods count as 0, and StartTimer returns 0 for 0, so id_ becomes 0 and nothing
    // ticks.
    period_ = ms > 0 ? ms : 0;
    if (!loop()) return;
    // The old timer is stopped first, so a new period restarts the count instead of adding a
    // second timer.
    if (id_ != 0) loop()->StopTimer(id_);
    id_ = loop()->StartTimer(period_, [this] {
      if (onTick) onTick();
    });
  });
}

void Menu::UserChoose(int index) {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  const MenuEntry& entry = entries_[static_cast<size_t>(index)];
  // Separators, disabled entries and entries without onChoose do nothing.
  if (entry.caption.empty() || !entry.enabled || !entry.onChoose) return;
  entry.onChoose();
}

}  // namespace dudivizo::ui
