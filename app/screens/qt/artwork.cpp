/*
 * Rasterises the app's bundled SVG resources with QSvgRenderer into transparent, antialiased
 * pixmaps. MenuBarIcon packs several fixed sizes into one QIcon, and ConnectorIcon maps only a
 * short list of asset names to resource paths.
 */
#include "app/screens/qt/artwork.h"

#include <QPainter>
#include <QSvgRenderer>

namespace parvel::app::screens::qt {
namespace {

QPixmap Render(const QString& resource, QSize size, double pixel_ratio) {
  QSvgRenderer renderer(resource);
  if (!renderer.isValid()) return {};
  // The backing store is in physical pixels. For example, 20×20 at ratio 2.0 gives a 40×40 pixmap,
  // which the ratio set below brings back to 20×20 logical.
  QPixmap pixmap(size * pixel_ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  pixmap.setDevicePixelRatio(pixel_ratio);
  return pixmap;
}

}  // namespace

QIcon MenuBarIcon() {
  QIcon icon;
  for (int side : {16, 18, 22, 24, 32, 44, 64}) {
    QPixmap pixmap = Render(":/MenuBarIcon.svg", QSize(side, side), 1);
    // If any size fails to render, the whole icon is null, never a partial set.
    if (pixmap.isNull()) return {};
    icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap ParvelMark(QSize size, double pixel_ratio) {
  return Render(":/ParvelMark.svg", size, pixel_ratio);
}

QPixmap ConnectorIcon(std::string_view asset, QSize size, double pixel_ratio) {
  // Only these names become resource paths; any other name gives a null pixmap.
  for (std::string_view known : {"CodexIcon", "ClaudeIcon", "CopilotIcon", "ParvelMark"}) {
    if (asset == known) {
      return Render(
          ":/" + QString::fromUtf8(known.data(), static_cast<qsizetype>(known.size())) + ".svg",
          size, pixel_ratio);
    }
  }
  return {};
}

}  // namespace parvel::app::screens::qt
