// Every text a widget tree shows, with its box: labels, buttons, and what
// widgets paint themselves (kPaintedTextProperty). The screen harness
// writes them beside its pictures; the trace reports the popover's.
#ifndef PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_
#define PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_

#include <string>
#include <vector>

#include <QRect>
#include <QString>
#include <QWidget>

namespace parvel::app::screens::qt {

struct ShownText {
  QString text;
  QRect box;  // in the root's coordinates
};

// The shown texts of root's visible descendants in reading order (top to
// bottom, then left to right).
std::vector<ShownText> ShownTexts(QWidget& root);
std::vector<std::string> ShownTextStrings(QWidget& root);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_
