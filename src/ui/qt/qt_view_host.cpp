#include "ui/qt/qt_view_host.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include "ui/pictures.h"
#include "ui/qt/chinese_font.h"
#include "ui/qt/qt_elided_label.h"

namespace dudivizo::ui {
namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A text as a control draws it: at most kShownChars characters and an
// ellipsis, so a huge text from the service (a province name of a
// megabyte) cannot make every repaint lay out a megabyte.
constexpr qsizetype kShownChars = 256;
QString Shown(const std::string& s) {
  if (s.size() <= static_cast<size_t>(kShownChars)) return Q(s);
  QString text = Q(s);
  if (text.size() <= kShownChars) return text;
  qsizetype cut = kShownChars;
  if (text.at(cut - 1).isHighSurrogate()) --cut;  // keep a character whole
  return text.left(cut) + QChar(0x2026);
}
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// The rows of a ListBox, read straight from its state: the view asks only
// for the rows it shows.
class ListModel : public QAbstractTableModel {
 public:
  explicit ListModel(ListBox& list) : list_(list) {}
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(list_.rows().size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(list_.columns().size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const ListRow& row = list_.rows()[static_cast<size_t>(index.row())];
    auto column = static_cast<size_t>(index.column());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
      return column < row.cells.size() ? Shown(row.cells[column].text) : QString();
    if (role == Qt::ForegroundRole && row.fontColour != 0) return QColor(QRgb(row.fontColour));
    if (role == Qt::DecorationRole && column < row.cells.size() && !row.cells[column].icon.empty())
      return Icon(row.cells[column].icon);
    return {};
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return Q(list_.columns()[static_cast<size_t>(section)].title);
    // Titles stand where their column's values start.
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }
  // Follows a change of the list: one row when only one changed, else all.
  void Update() {
    const int row = list_.changedRow();
    if (row >= 0 && row < rowCount({})) {
      emit dataChanged(index(row, 0), index(row, columnCount({}) - 1));
    } else {
      beginResetModel();
      endResetModel();
    }
  }

 private:
  // At the density of the densest screen: the view draws it smaller on a
  // plainer one, smoothly.
  QPixmap Icon(const std::string& asset) const {
    auto it = icons_.find(asset);
    if (it == icons_.end())
      it = icons_.emplace(asset, PixmapOf(asset, qGuiApp->devicePixelRatio())).first;
    return it->second;
  }

  ListBox& list_;
  mutable std::map<std::string, QPixmap> icons_;
};

// Draws the list's cells without the frame around the current cell, which
// would read as a second mark beside the row's own colour and marker.
class PlainCells : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem plain(option);
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
  }
};

// What assistive technology calls a control: its text, but never the text
// of a masked box (a screen reader would speak the password), and its name
// when there is no text.
std::string AccessibleName(const Control& c) {
  const auto* edit = dynamic_cast<const EditBox*>(&c);
  if (edit != nullptr && edit->masked()) return c.designText().empty() ? c.name() : c.designText();
  return c.text().empty() ? c.name() : c.text();
}

// A row whose first cell alone holds text (a group's header row) draws
// that text across the whole row, so long names are not cut at column 0.
void SpanHeaderRows(const ListBox& list, QTableView* view) {
  view->clearSpans();
  const int columns = static_cast<int>(list.columns().size());
  if (columns < 2) return;
  const auto& rows = list.rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& cells = rows[r].cells;
    if (cells.empty() || cells[0].text.empty()) continue;
    bool alone = true;
    for (size_t c = 1; c < cells.size() && alone; ++c) alone = cells[c].text.empty();
    if (alone) view->setSpan(static_cast<int>(r), 0, 1, columns);
  }
}

// The close and minimise buttons of a frameless window: a drawn cross or
// dash, whatever the design's caption (the sign-in window's has none), with
// a hover state. The caption stays the button's accessible name.
class WindowButton : public QAbstractButton {
 public:
  enum Glyph { Close, Minimise };
  WindowButton(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hot = underMouse() || isDown();
    if (hot) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(glyph_ == Close ? 0xE8 : 0xFD, glyph_ == Close ? 0x4A : 0xE7,
                        glyph_ == Close ? 0x3C : 0xC4));
      p.drawRoundedRect(QRectF(rect()), 3, 3);
    }
    const QColor ink = hot ? (glyph_ == Close ? QColor(Qt::white) : QColor(0xF9, 0x9F, 0x08))
                           : QColor(0x88, 0x88, 0x88);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    const QRectF box = QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5);
    if (glyph_ == Close) {
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
    } else {
      p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
    }
  }
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }

 private:
  Glyph glyph_;
};

// A check box whose ticked box shows a tick. The skin's style sheet fills
// the ticked box with the accent colour, but a style sheet draws a tick
// only from a picture file, and the program's pictures live in memory.
class TickCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QCheckBox::paintEvent(e);
    if (!isChecked()) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isEnabled() ? QColor(Qt::white) : QColor(0xB8, 0xB8, 0xB8);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    auto at = [&box](double x, double y) {
      return box.topLeft() + QPointF(x * box.width(), y * box.height());
    };
    p.drawPolyline(QPolygonF({at(0.22, 0.52), at(0.43, 0.72), at(0.8, 0.3)}));
  }
};

// A combo box whose arrow is a thin chevron in the skin's grey: the style
// sheet takes away the platform's drop-down button, with its hard edge,
// and draws an arrow only from a picture file.
class ChevronComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QComboBox::paintEvent(e);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRectF arrow =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(isEnabled() ? QColor(0x88, 0x88, 0x88) : QColor(0xB8, 0xB8, 0xB8), 1.4,
                  Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = arrow.center();
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
  }
};

// A picture control, drawn from the picture's source as dense as the
// screen it is on, chosen at each paint: a window may move to a screen of
// another density. Its pixmap is the plain picture, so that assistive
// technology calls it a graphic.
class PictureLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void SetPicture(const std::string& asset) {
    if (asset == asset_) return;
    asset_ = asset;
    setPixmap(PixmapOf(asset_, 1));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QPixmap pixmap = PixmapOf(asset_, devicePixelRatioF());
    if (pixmap.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(contentsRect(), pixmap);
  }

 private:
  std::string asset_;
};

// The skin's fonts: one family, a pixel size per control kind, chosen so
// that every text the program shows fits its control at the design's
// geometry. Check boxes and radio buttons are a size smaller (the settings
// page's boxes end where a button begins); the status bar's three labels
// are smaller and narrower, as its longest line must fit 120 pixels.
QFont SkinFont(const Control& c) {
  QFont font = SkinBaseFont();
  if (c.kind() == ControlKind::CheckBox || c.kind() == ControlKind::RadioButton)
    font.setPixelSize(12);
  if (c.name() == "标签_状态0" || c.name() == "标签_状态1" || c.name() == "标签_状态2") {
    font.setPixelSize(11);
    font.setStretch(85);
  }
  return font;
}

bool IsWindowButton(const Control& c, WindowButton::Glyph& glyph) {
  if (c.name() == "按钮_关闭") {
    glyph = WindowButton::Close;
    return true;
  }
  if (c.name() == "按钮_最小化") {
    glyph = WindowButton::Minimise;
    return true;
  }
  return false;
}

}  // namespace

QImage ImageOf(std::string_view asset) {
  const Picture* picture = AssetPicture(asset);
  if (picture == nullptr) return {};
  QImage image(picture->rgba.data(), picture->width, picture->height, picture->width * 4,
               QImage::Format_RGBA8888);
  return image.copy();  // the picture's pixels stay where they are
}

QPixmap PixmapOf(std::string_view asset, qreal ratio) {
  const DensePicture source = PictureForRatio(asset, ratio);
  const QString key = "dudivizo:" + Q(source.name);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  const QImage image = ImageOf(source.name);
  if (image.isNull()) return {};
  pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(source.density);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

class QtViewHost::View : public QWidget {
 public:
  explicit View(Window& window) : window_(window) {
    setObjectName(Q(window.name()));
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setFixedSize(window.width(), window.height());
    setWindowTitle(Q(window.title().empty() ? "Dudivizo" : window.title()));
    setAccessibleName(windowTitle());
    setStyleSheet(SkinStyleSheet());
    for (Control* c : window.controls()) Build(*c);
    if (window.name() == "ConfirmWindow") AddQuestionPicture();
    // The window may outlive its view (tests drop views first or last).
    window.SetFocusObserver([view = QPointer<View>(this)] {
      if (!view) return;
      if (QWidget* w = view->WidgetOf(view->window_.focus())) w->setFocus();
    });
    SyncPages();
  }
  ~View() override {
    // The widgets go with the view; their last focus events must not
    // reach the window's handlers, nor the controls' later changes them.
    for (const auto& [c, w] : widgets_) w->removeEventFilter(this);
    // A window destroyed before its view took its controls, and these
    // observers, with it.
    if (!windowAlive_.expired()) {
      for (const auto& [c, id] : observing_) c->RemoveObserver(id);
    }
  }

  QWidget* WidgetOf(const Control* control) const {
    auto it = widgets_.find(control);
    return it == widgets_.end() ? nullptr : it->second;
  }

 protected:
  // The window is dragged by its background. A click there also takes the
  // focus from the edit box that has it, as a click on any control does.
  void mousePressEvent(QMouseEvent* e) override {
    dragFrom_ = e->globalPosition().toPoint() - pos();
    if (QWidget* focused = focusWidget()) focused->clearFocus();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - dragFrom_);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = static_cast<QWidget*>(watched);
    auto* edit = dynamic_cast<EditBox*>(ControlOf(widget));
    if (edit == nullptr) return false;
    if (event->type() == QEvent::FocusIn) window_.SetFocus(edit);
    // Losing the focus to anything but another edit box (whose focus-in
    // moves it) or to the box's own context menu: a control, the window's
    // background, another window.
    if (event->type() == QEvent::FocusOut && window_.focus() == edit &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
      window_.SetFocus(nullptr);
    if (event->type() == QEvent::KeyPress) {
      int key = static_cast<QKeyEvent*>(event)->key();
      int code = key == Qt::Key_Tab || key == Qt::Key_Backtab    ? EditBox::kKeyTab
                 : key == Qt::Key_Return || key == Qt::Key_Enter ? EditBox::kKeyEnter
                                                                 : 0;
      if (code != 0) return edit->UserKey(code);
    }
    return false;
  }

 private:
  Control* ControlOf(const QWidget* widget) const {
    for (const auto& [c, w] : widgets_) {
      if (w == widget) return const_cast<Control*>(c);
    }
    return nullptr;
  }

  // The widget a control's widget belongs in: its tab control's page area,
  // which clips it, or the window.
  QWidget* ParentFor(const Control& c) {
    Window::Placement p = window_.PlacementOf(&c);
    return p.tab == nullptr ? this : PageArea(*p.tab);
  }
  QWidget* PageArea(const Control& tab) {
    QWidget*& area = pageAreas_[&tab];
    if (area == nullptr) {
      area = new QWidget(this);
      const Geometry& g = tab.geometry();
      area->setGeometry(g.x, g.y, g.width, g.height);
      area->setObjectName(Q(tab.name()));
    }
    return area;
  }

  void Place(Control& c, QWidget* w) {
    const Geometry& g = c.geometry();  // within the page area for a page's control
    w->setGeometry(g.x, g.y, g.width, g.height);
    w->setObjectName(Q(c.name()));
    widgets_[&c] = w;
  }

  void Sync(Control& c, QWidget* w) {
    w->setEnabled(c.enabled());
    w->setAccessibleName(Shown(AccessibleName(c)));
    Window::Placement p = window_.PlacementOf(&c);
    w->setVisible(c.visible() && (!p.tab || p.tab->current() == p.page));
  }

  void SyncPages() {
    for (const auto& [c, w] : widgets_) Sync(*const_cast<Control*>(c), w);
  }

  // Every change of the control now reaches `redraw`, until the view goes.
  void Observe(Control& c, std::function<void()> redraw) {
    observing_.emplace_back(&c, c.AddObserver(std::move(redraw)));
  }

  template <typename W>
  W* Add(Control& c, W* w) {
    w->setFont(SkinFont(c));
    Place(c, w);
    Observe(c, [this, &c, w] { Sync(c, w); });
    return w;
  }

  // The confirmation's upper half shows the application's picture, centred
  // above the question, as the skin always had it.
  void AddQuestionPicture() {
    auto* picture = new PictureLabel(this);
    picture->setObjectName("图片_提示");
    picture->SetPicture("app.png");
    picture->setGeometry((width() - 64) / 2, 36, 64, 64);
    picture->setAccessibleName(windowTitle());
  }

  // The window frame is the view itself and a timer is never seen, so
  // neither has a widget of its own.
  void Build(Control& c) {
    switch (c.kind()) {
      case ControlKind::WindowFrame:
      case ControlKind::Timer:
        return;
      case ControlKind::Label:
        return BuildLabel(c);
      case ControlKind::PictureBox:
        return BuildPictureBox(static_cast<PictureBox&>(c));
      case ControlKind::Button:
        return BuildButton(static_cast<Button&>(c));
      case ControlKind::EditBox:
        return BuildEditBox(static_cast<EditBox&>(c));
      case ControlKind::CheckBox:
      case ControlKind::RadioButton:
        return BuildCheckable(static_cast<CheckBox&>(c));
      case ControlKind::ComboBox:
        return BuildComboBox(static_cast<ComboBox&>(c));
      case ControlKind::ListBox:
        return BuildListBox(static_cast<ListBox&>(c));
      case ControlKind::TabControl:
        return BuildTabControl(c);
    }
  }

  // A text longer than its label (a dialing library's message, a long
  // place name) is drawn cut with "…"; its tooltip then shows it whole.
  void BuildLabel(Control& c) {
    auto* w = Add(c, new ElidedLabel(ParentFor(c)));
    auto show = [&c, w] {
      w->setText(Shown(c.text()));
      w->setToolTip(w->sizeHint().width() > w->width() ? w->text() : QString());
    };
    show();
    Observe(c, show);
  }

  void BuildPictureBox(PictureBox& box) {
    auto* w = Add(box, new PictureLabel(ParentFor(box)));
    w->SetPicture(box.picture());
    Observe(box, [&box, w] { w->SetPicture(box.picture()); });
  }

  void BuildButton(Button& b) {
    WindowButton::Glyph glyph;
    if (IsWindowButton(b, glyph)) {
      auto* w = Add(b, new WindowButton(glyph, ParentFor(b)));
      QObject::connect(w, &QAbstractButton::clicked, [&b] { b.UserClick(); });
      return;
    }
    auto* w = Add(b, new QPushButton(Q(b.text()), ParentFor(b)));
    w->setCursor(Qt::PointingHandCursor);
    QObject::connect(w, &QPushButton::clicked, [&b] { b.UserClick(); });
    Observe(b, [&b, w] { w->setText(Q(b.text())); });
  }

  void BuildEditBox(EditBox& e) {
    auto* w = Add(e, new QLineEdit(Q(e.text()), ParentFor(e)));
    w->setPlaceholderText(Q(e.placeholder()));
    w->setEchoMode(e.masked() ? QLineEdit::Password : QLineEdit::Normal);
    w->installEventFilter(this);
    QObject::connect(w, &QLineEdit::textEdited, [&e](const QString& t) { e.UserType(S(t)); });
    Observe(e, [&e, w] {
      if (S(w->text()) != e.text()) w->setText(Q(e.text()));
      w->setPlaceholderText(Q(e.placeholder()));
      w->setEchoMode(e.masked() ? QLineEdit::Password : QLineEdit::Normal);
    });
  }

  // A radio button is a check box to the state, so one function builds both.
  void BuildCheckable(CheckBox& box) {
    QWidget* parent = ParentFor(box);
    QAbstractButton* w =
        box.kind() == ControlKind::CheckBox
            ? static_cast<QAbstractButton*>(new TickCheckBox(Q(box.text()), parent))
            : new QRadioButton(Q(box.text()), parent);
    w->setAutoExclusive(false);  // the state object keeps radio groups
    w->setChecked(box.checked());
    Add(box, w);
    // Every way a user changes the box (a click, the keyboard, assistive
    // technology's toggle) ends in `toggled`; a change that only mirrors
    // the state from code finds the state already equal.
    QObject::connect(w, &QAbstractButton::toggled, [&box](bool checked) {
      if (checked == box.checked()) return;
      if (box.kind() == ControlKind::RadioButton) {
        static_cast<RadioButton&>(box).UserClick();
      } else {
        box.UserClick();
      }
    });
    Observe(box, [&box, w] {
      w->setText(Q(box.text()));
      w->setChecked(box.checked());
    });
  }

  void BuildComboBox(ComboBox& combo) {
    auto* w = Add(combo, new ChevronComboBox(ParentFor(combo)));
    w->setPlaceholderText(Q(combo.designText()));
    // The list's items take the skin's rules only from this delegate.
    w->setItemDelegate(new QStyledItemDelegate(w));
    auto fill = [&combo, w] {
      QSignalBlocker block(w);
      w->clear();
      for (const ComboItem& item : combo.items()) w->addItem(Shown(item.text));
      w->setCurrentIndex(combo.selected());
      // The list drops below the box, as wide as its longest item needs.
      QAbstractItemView* list = w->view();
      list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                            list->verticalScrollBar()->sizeHint().width());
    };
    fill();
    QObject::connect(w, &QComboBox::activated, [&combo](int i) { combo.UserSelect(i); });
    Observe(combo, fill);
  }

  void BuildListBox(ListBox& list) {
    auto* w = Add(list, new QTableView(ParentFor(list)));
    auto* model = new ListModel(list);
    model->setParent(w);
    w->setModel(model);
    // The row's colour and marker, set by the window's logic, are the only
    // mark of a chosen row: the view keeps no selection of its own.
    w->setSelectionMode(QAbstractItemView::NoSelection);
    w->viewport()->setAttribute(Qt::WA_Hover, false);  // no band under the mouse either
    w->setItemDelegate(new PlainCells(w));
    w->verticalHeader()->hide();
    w->setShowGrid(false);
    w->setIconSize(QSize(16, 16));
    w->setEditTriggers(QAbstractItemView::NoEditTriggers);
    w->setAlternatingRowColors(false);
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    // The columns fill the list's width with no horizontal bar: the widest
    // column (the names) takes up or gives up the difference, so the
    // vertical scroll bar, once it shows, narrows the names rather than
    // clipping the short figures of the narrow last column.
    w->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A change of one row redraws that row; a change of the selection
    // alone (the window's logic keeps it) redraws nothing; new rows,
    // columns or row height lay the list out anew.
    auto layout = [&list, w, model, laidOut = ~uint64_t{0}]() mutable {
      if (list.changedRow() < 0 && list.layoutVersion() == laidOut) return;
      model->Update();
      if (list.changedRow() >= 0) return;
      laidOut = list.layoutVersion();
      w->verticalHeader()->setDefaultSectionSize(list.rowHeight());
      const std::vector<ListColumn>& columns = list.columns();
      const auto widest = std::max_element(
          columns.begin(), columns.end(),
          [](const ListColumn& a, const ListColumn& b) { return a.width < b.width; });
      for (size_t i = 0; i < columns.size(); ++i) {
        const bool stretch = columns.begin() + static_cast<ptrdiff_t>(i) == widest;
        w->horizontalHeader()->setSectionResizeMode(
            static_cast<int>(i), stretch ? QHeaderView::Stretch : QHeaderView::Interactive);
        w->setColumnWidth(static_cast<int>(i), columns[i].width);
      }
      SpanHeaderRows(list, w);
      w->scrollToTop();  // new rows start at their top, not where the old ones were left
    };
    layout();
    QObject::connect(w, &QTableView::clicked,
                     [&list](const QModelIndex& i) { list.UserClick(i.row()); });
    QObject::connect(w, &QWidget::customContextMenuRequested,
                     [&list, w](const QPoint& p) { list.UserRightClick(w->indexAt(p).row()); });
    Observe(list, layout);
  }

  // The pages are switched by the window's own buttons; the tab control
  // itself draws no tab bar, only its pages, clipped to its area.
  void BuildTabControl(Control& c) {
    QWidget* area = PageArea(c);
    Observe(c, [this, &c, area] {
      area->setVisible(c.visible());
      SyncPages();
    });
  }

  Window& window_;
  std::map<const Control*, QWidget*> widgets_;
  std::map<const Control*, QWidget*> pageAreas_;  // per tab control
  std::vector<std::pair<Control*, uint64_t>> observing_;
  std::weak_ptr<bool> windowAlive_ = window_.token().Watch();
  QPoint dragFrom_;
};

QtViewHost::QtViewHost() = default;
QtViewHost::~QtViewHost() = default;

namespace {

// Centres `view` on its screen, kept within the screen's free area.
void Centre(QWidget* view) {
  const QScreen* screen = view->screen();
  if (screen == nullptr) return;
  const QRect free = screen->availableGeometry();
  QRect frame(QPoint(0, 0), view->size());
  frame.moveCenter(free.center());
  frame.moveLeft(std::max(frame.left(), free.left()));
  frame.moveTop(std::max(frame.top(), free.top()));
  view->move(frame.topLeft());
}

}  // namespace

void QtViewHost::Show(Window& window) {
  auto& view = views_[&window];
  if (!view) {
    view = std::make_unique<View>(window);
    Centre(view.get());  // the first time; later it stays where the user put it
  }
  view->show();
  view->raise();
  view->activateWindow();
}

void QtViewHost::ShowModal(Window& window) {
  auto& view = views_[&window];
  if (!view) {
    view = std::make_unique<View>(window);
    view->setWindowModality(Qt::ApplicationModal);
    Centre(view.get());
  }
  view->show();
  view->raise();
  view->activateWindow();
}

void QtViewHost::ShowOver(Window& window, Window& owner, int dx, int dy) {
  auto& view = views_[&window];
  if (!view) view = std::make_unique<View>(window);
  // Modal for the whole program; not a Qt child of the owner, whose view
  // may go first.
  view->setWindowModality(Qt::ApplicationModal);
  if (QWidget* o = ViewOf(owner)) view->move(o->pos() + QPoint(dx, dy));
  view->show();
  view->raise();
}

void QtViewHost::Popup(Window& owner, Menu& menu) { MakeMenu(owner, menu)->popup(QCursor::pos()); }

void QtViewHost::PopupBesideCursor(Window& owner, Menu& menu) {
  QMenu* popup = MakeMenu(owner, menu);
  const QPoint cursor = QCursor::pos();
  popup->popup(QPoint(cursor.x() - 5 - popup->sizeHint().width(), cursor.y() - 5));
}

void QtViewHost::Minimise(Window& window) {
  if (QWidget* v = ViewOf(window)) v->showMinimized();
}

QMenu* QtViewHost::MakeMenu(Window& owner, Menu& menu) {
  auto* popup = new QMenu(ViewOf(owner));
  popup->setAttribute(Qt::WA_DeleteOnClose);
  const auto& entries = menu.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].caption.empty()) {
      popup->addSeparator();
      continue;
    }
    QAction* action = popup->addAction(Q(entries[i].caption));
    action->setEnabled(entries[i].enabled);
    QObject::connect(action, &QAction::triggered,
                     [&menu, i] { menu.UserChoose(static_cast<int>(i)); });
  }
  return popup;
}

void QtViewHost::Hide(Window& window) {
  if (QWidget* v = ViewOf(window)) v->hide();
}

void QtViewHost::Remove(Window& window) { views_.erase(&window); }

bool QtViewHost::IsVisible(const Window& window) const {
  QWidget* v = ViewOf(window);
  return v && v->isVisible();
}

bool QtViewHost::IsInFront(const Window& window) const {
  QWidget* v = ViewOf(window);
  return v && v->isVisible() && !v->isMinimized() && v->isActiveWindow();
}

bool QtViewHost::Raise(const Window* window) {
  QWidget* v = window ? ViewOf(*window) : nullptr;
  if (v == nullptr || !v->isVisible()) return false;
  if (v->isMinimized()) v->showNormal();
  v->raise();
  v->activateWindow();
  return true;
}

QWidget* QtViewHost::ViewOf(const Window& window) const {
  auto it = views_.find(&window);
  return it == views_.end() ? nullptr : it->second.get();
}

QWidget* QtViewHost::WidgetOf(const Window& window, const Control& control) const {
  auto it = views_.find(&window);
  return it == views_.end() ? nullptr : it->second->WidgetOf(&control);
}

QFont SkinBaseFont() {
  // Asked once: every control asks, and the installed fonts stay for the
  // program's life. Without a Chinese font the desktop's default family
  // still draws whatever it covers.
  static const QString family = Q(ChineseFontFamily());
  QFont font;
  if (!family.isEmpty()) font.setFamily(family);
  font.setPixelSize(13);
  return font;
}

const char* SkinStyleSheet() {
  return R"(
    QWidget { color: #333333; }
    QWidget#LoginWindow, QWidget#MainWindow, QWidget#ConfirmWindow, QWidget#AdapterWindow {
              background: #ffffff; border: 1px solid #f99f08; }
    QPushButton { background: #f99f08; color: white; border: none; border-radius: 4px; padding: 2px 4px; }
    QPushButton:hover { background: #ffb02e; }
    QPushButton:disabled { background: #f5d39a; }
    QPushButton#按钮_关闭, QPushButton#按钮_最小化 { background: transparent; color: #999999; padding: 0; }
    QLineEdit, QComboBox { border: 1px solid #dddddd; border-radius: 4px; padding: 0 4px; background: white; }
    QLineEdit:focus, QComboBox:focus { border-color: #f99f08; }
    QComboBox { combobox-popup: 0; }
    QComboBox::drop-down { border: none; width: 18px; }
    QComboBox QAbstractItemView { background: #ffffff; border: 1px solid #dddddd; outline: none; padding: 2px 0; }
    QComboBox QAbstractItemView::item { min-height: 24px; padding: 0 6px; color: #333333; background: #ffffff; }
    QComboBox QAbstractItemView::item:selected { background: #fff1da; color: #000000; }
    QLineEdit#编辑框_重连 { padding: 0 1px; }
    QLabel#标签_登录标题, QLabel#标签_用户名1 { font-size: 26px; font-weight: bold; color: #f99f08; }
    QLabel#标签_登录标题 { qproperty-alignment: AlignCenter; }
    QLabel#标签_状态 { color: #d9534f; }
    QTableView { border: 1px solid #eeeeee; selection-background-color: #fff1da; selection-color: #000000;
                 font-size: 16px; color: #000000; }
    QHeaderView::section { background: #fafafa; border: none; border-bottom: 1px solid #eeeeee; padding: 4px;
                           font-size: 15px; font-weight: bold; color: #000000; }
    QTabBar::tab { padding: 4px 16px; border: none; }
    QTabBar::tab:selected { color: #f99f08; border-bottom: 2px solid #f99f08; }
    QCheckBox::indicator, QRadioButton::indicator { width: 12px; height: 12px; border: 1px solid #b8b8b8;
                                                    background: white; }
    QCheckBox::indicator { border-radius: 2px; }
    QRadioButton::indicator { border-radius: 7px; }
    QCheckBox::indicator:checked { background: #f99f08; border-color: #f99f08; }
    QRadioButton::indicator:checked { border-color: #f99f08;
        background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                    stop: 0 #f99f08, stop: 0.5 #f99f08, stop: 0.6 white, stop: 1 white); }
    QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { background: #f2f2f2;
                                                                      border-color: #dddddd; }
    QCheckBox:disabled, QRadioButton:disabled, QLabel:disabled { color: #b8b8b8; }
    QPushButton:disabled { color: #fff7ea; }
    QMenu { background: #ffffff; border: 1px solid #dddddd; padding: 4px 0; }
    QMenu::item { padding: 5px 24px; color: #333333; background: transparent; }
    QMenu::item:selected { background: #fff1da; color: #000000; }
    QMenu::item:disabled { color: #b8b8b8; }
    QMenu::separator { height: 1px; background: #eeeeee; margin: 4px 8px; }
    QMessageBox { background: #ffffff; }
    QMessageBox QLabel { min-width: 200px; padding: 12px 8px; }
    QMessageBox QPushButton { min-width: 76px; min-height: 26px; }
  )";
}

}  // namespace dudivizo::ui
