/*
 * Collects the texts of root's descendants that are visible relative to root: a label's text, a
 * button's text, or the painted-text property of other widgets. Each box is in root's coordinates
 * and, under kVisible, is cut to what the clipping leaves. A stable sort puts the texts in reading
 * order, and ShownTextStrings keeps only the strings.
 */
#include "app/screens/qt/screen_texts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVariant>
#include <algorithm>

#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {

std::vector<ShownText> ShownTexts(QWidget& root, Clip clip) {
  std::vector<ShownText> texts;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    // isVisibleTo compares with root rather than the screen, so an unshown root still yields its
    // texts.
    if (!widget->isVisibleTo(&root)) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      text = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      text = button->text();
    } else {
      text = widget->property(kPaintedTextProperty).toString();
    }
    if (text.isEmpty()) continue;
    // Without clipping, the box is the widget's full size at its origin mapped into root.
    QRect box(widget->mapTo(&root, QPoint(0, 0)), widget->size());
    if (clip == Clip::kVisible) {
      // What the ancestors' clipping leaves of it (a scroll area's viewport).
      const QRect shown = widget->visibleRegion().boundingRect();
      if (shown.isEmpty()) continue;
      // The box is also cut to root's own rectangle, which drops any part beyond root.
      box = QRect(widget->mapTo(&root, shown.topLeft()), shown.size()) & root.rect();
      if (box.isEmpty()) continue;
    }
    texts.push_back({text, box});
  }
  std::stable_sort(texts.begin(), texts.end(), [](const ShownText& a, const ShownText& b) {
    // Side by side when their boxes overlap vertically: left first.
    const bool same_line = a.box.top() < b.box.bottom() && b.box.top() < a.box.bottom();
    if (same_line) return a.box.left() < b.box.left();
    return a.box.top() < b.box.top();
  });
  return texts;
}

std::vector<std::string> ShownTextStrings(QWidget& root, Clip clip) {
  std::vector<std::string> strings;
  for (const ShownText& text : ShownTexts(root, clip)) strings.push_back(text.text.toStdString());
  return strings;
}

}  // namespace parvel::app::screens::qt
