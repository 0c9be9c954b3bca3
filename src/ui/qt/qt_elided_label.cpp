/*
 * Paints a plain-text label whose text is wider than its contents rect, less the margins, cut at
 * the right with an ellipsis.
 */
#include "ui/qt/qt_elided_label.h"

#include <QPainter>
#include <QStyle>

namespace dudivizo::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void ElidedLabel::paintEvent(QPaintEvent* event) {
  const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
  // A text that fits keeps QLabel's own painting. Only a cut text is drawn here: frame first, then
  // the text aligned for the layout direction.
  if (shown == text()) {
    QLabel::paintEvent(event);
    return;
  }
  // What QLabel draws for a plain text, with the shortened text.
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()),
                        palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace dudivizo::ui
