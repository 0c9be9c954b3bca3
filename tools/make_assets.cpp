// make_assets ASSETS ICONS: draws the program's pictures once. Those in
// ASSETS (assets/) are embedded at build time, each drawn picture also twice
// as dense ("avatar@2x.jpg") for high-density screens; ICONS
// (packaging/icons/) holds the application picture at the sizes the
// installed package ships. Rerun only to change them.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {

const QColor kAccent(249, 159, 8);

QImage Blank(int w, int h, QColor fill = Qt::transparent) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(fill);
  return image;
}

// `scale` device pixels per design pixel: 1, or 2 for high-density screens.
QImage Avatar(int scale) {
  QImage image = Blank(76 * scale, 76 * scale, QColor(255, 255, 255));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  p.setBrush(QColor(255, 241, 218));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(2, 2, 72, 72));
  p.setBrush(kAccent);
  p.drawEllipse(QRectF(26, 14, 24, 24));
  QPainterPath body;
  body.addRoundedRect(14, 42, 48, 40, 20, 20);
  // The clip is a region of whole pixels: given in the picture's own
  // pixels, as a scaled one would step in blocks of `scale`.
  p.resetTransform();
  p.setClipRegion(QRegion(2 * scale, 2 * scale, 72 * scale, 72 * scale, QRegion::Ellipse));
  p.scale(scale, scale);
  p.drawPath(body);
  return image;
}

QImage Separator(int scale) {
  QImage image = Blank(180 * scale, 12 * scale);
  QPainter p(&image);
  p.scale(scale, scale);
  QLinearGradient g(0, 0, 180, 0);
  g.setColorAt(0, QColor(249, 159, 8, 0));
  g.setColorAt(0.5, kAccent);
  g.setColorAt(1, QColor(249, 159, 8, 0));
  p.fillRect(QRectF(0, 5, 180, 2), g);
  return image;
}

QImage Marker(int size) {
  QImage image = Blank(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(kAccent);
  p.setPen(Qt::NoPen);
  // A lightning bolt, drawn on a 16-unit grid.
  const QPointF bolt[] = {{9.5, 0.5},  {2.5, 9.0}, {7.5, 9.0}, {5.5, 15.5},
                          {13.5, 6.5}, {8.5, 6.5}, {10.5, 0.5}};
  p.scale(size / 16.0, size / 16.0);
  p.drawPolygon(bolt, 7);
  return image;
}

// A 32 x 32, 32-bit icon file: header, one directory entry, the bitmap
// (bottom-up BGRA) and its AND mask; 4286 bytes.
QByteArray Icon(const QImage& source) {
  QImage image = source.convertToFormat(QImage::Format_ARGB32);
  QByteArray out;
  auto u16 = [&](int v) { out.append(char(v & 255)).append(char((v >> 8) & 255)); };
  auto u32 = [&](int v) {
    u16(v & 0xFFFF);
    u16((v >> 16) & 0xFFFF);
  };
  u16(0);
  u16(1);
  u16(1);  // icon file with one image
  out.append(char(32)).append(char(32)).append(char(0)).append(char(0));
  u16(1);
  u16(32);
  u32(40 + 32 * 32 * 4 + 32 * 4);
  u32(22);
  u32(40);
  u32(32);
  u32(64);
  u16(1);
  u16(32);
  u32(0);
  u32(32 * 32 * 4);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  for (int y = 31; y >= 0; --y) {
    for (int x = 0; x < 32; ++x) {
      QRgb c = image.pixel(x, y);
      out.append(char(qBlue(c)))
          .append(char(qGreen(c)))
          .append(char(qRed(c)))
          .append(char(qAlpha(c)));
    }
  }
  out.append(QByteArray(32 * 4, 0));
  return out;
}

// The application's picture at `size` pixels, drawn on a 32-unit grid. The
// tile's edge falls on whole pixels at every size, and below 32 pixels the
// stroke is bolder and wider, so the letter stays legible at 16.
QImage AppIcon(int size) {
  QImage image = Blank(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double unit = size / 32.0;
  const double margin = std::max(1.0, std::round(unit)) / unit;
  const bool small = size < 32;
  const double spread = small ? 1 : 0;
  p.scale(unit, unit);
  p.setBrush(kAccent);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(margin, margin, 32 - 2 * margin, 32 - 2 * margin), 7, 7);
  p.setPen(QPen(Qt::white, small ? 4 : 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(9 - spread, 9 - spread), QPointF(16, 23 + spread),
                            QPointF(23 + spread, 9 - spread)}));
  return image;
}

// The sizes a desktop's icon theme looks for, as dudivizo-N.png.
bool SaveThemeIcons(const QString& dir) {
  bool ok = QDir().mkpath(dir);
  for (int size : {16, 32, 48, 64, 128, 256})
    ok = ok && AppIcon(size).save(dir + QString("/dudivizo-%1.png").arg(size));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString dir = argc > 1 ? argv[1] : ".";
  // The plain fills (marker bar, rule) scale without loss: one density.
  bool ok = Avatar(1).save(dir + "/avatar.jpg", "JPG", 92) &&
            Avatar(2).save(dir + "/avatar@2x.jpg", "JPG", 92) &&
            Separator(1).save(dir + "/separator.png") &&
            Separator(2).save(dir + "/separator@2x.png") && Marker(16).save(dir + "/marker.png") &&
            Marker(32).save(dir + "/marker@2x.png") &&
            Blank(4, 16, kAccent).save(dir + "/marker-bar.png") &&
            Blank(8, 1, QColor(238, 238, 238)).save(dir + "/rule.png");
  QFile ico(dir + "/dudivizo.ico");
  ok = ok && ico.open(QIODevice::WriteOnly) && ico.write(Icon(AppIcon(32))) == 4286;
  ok = ok && AppIcon(64).save(dir + "/app.png") && AppIcon(128).save(dir + "/app@2x.png");
  ok = ok && SaveThemeIcons(argc > 2 ? argv[2] : ".");
  return ok ? 0 : 1;
}
