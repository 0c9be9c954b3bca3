#pragma once
// A label whose text can be longer than the label: a message of the dialing
// library that names its cause at the end must not lose the cause unseen.

#include <QLabel>

namespace dudivizo::ui {

// Draws a text wider than the label cut at its end with "…"; text() (and
// so the tooltip and accessible name made from it) stays the whole text.
// Shows plain text only: a message is never read as markup.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace dudivizo::ui
