#include "ui/qt/qt_app.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "ui/qt/qt_view_host.h"

namespace dudivizo::ui {

bool InstallChineseQtTexts() {
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  auto* texts = new QTranslator(QCoreApplication::instance());
  if (!texts->load(chinese, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete texts;
    return false;
  }
  return QCoreApplication::installTranslator(texts);
}

std::unique_ptr<QMessageBox> MakeNotice(const std::string& title, const std::string& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QString::fromStdString(title),
                                           QString::fromStdString(text), QMessageBox::Ok);
  box->setStyleSheet(SkinStyleSheet());
  box->setFont(SkinBaseFont());
  // One line to read: a title bar with a close button and nothing to
  // enlarge it with, and the OK button in the skin alone, without the icon
  // that some desktops' themes put on standard buttons.
  box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowCloseButtonHint);
  box->button(QMessageBox::Ok)->setIcon(QIcon());
  return box;
}

void ShowNotice(const std::string& title, const std::string& text) {
  MakeNotice(title, text)->exec();
}

}  // namespace dudivizo::ui
