/*
 * Paints the down-arrow app symbol into a square widget: the constructor fixes its size and stroke
 * color, and each paint scales a 44-unit drawing to the widget's width.
 */
#include "app/shell/qt/symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace parvel::app::shell::qt {

ArrowDownAppSymbol::ArrowDownAppSymbol(int size, QColor color, QWidget* parent)
    : QWidget(parent), color_(color) {
  setFixedSize(size, size);
}

void ArrowDownAppSymbol::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 44-unit grid, scaled to the widget.
  const double unit = width() / 44.0;
  // One scale for both axes is enough because setFixedSize made the widget square; at 88 pixels,
  // unit is 2.
  painter.scale(unit, unit);
  QPen pen(color_, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(5, 5, 34, 34), 9, 9);
  QPainterPath arrow;
  arrow.moveTo(22, 12.5);
  arrow.lineTo(22, 30.5);
  arrow.moveTo(14.5, 23);
  arrow.lineTo(22, 30.5);
  arrow.lineTo(29.5, 23);
  painter.drawPath(arrow);
}

}  // namespace parvel::app::shell::qt
