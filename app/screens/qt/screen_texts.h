// Every text a widget tree shows, with its box: labels, buttons, and what
// widgets paint themselves (kPaintedTextProperty). The screen harness
// writes them beside its pictures; the trace reports the popover's.
#ifndef PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_
#define PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_

#include <QRect>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace parvel::app::screens::qt {

struct ShownText {
  QString text;
  QRect box;  // in the root's coordinates
};

// The texts of root's visible descendants in reading order (top to
// bottom, then left to right). Clipped: only what shows inside root (a
// scroll area's hidden part left out), each box cut to what shows.
// Otherwise every text, scrolled out of sight or not.
enum class Clip { kVisible, kAll };
std::vector<ShownText> ShownTexts(QWidget& root, Clip clip = Clip::kVisible);
std::vector<std::string> ShownTextStrings(QWidget& root, Clip clip = Clip::kVisible);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_SCREEN_TEXTS_H_
