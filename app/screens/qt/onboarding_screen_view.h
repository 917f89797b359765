// The onboarding screens drawn: a ScreenContent (onboarding_screens.h) as
// the screen frame with its note rows, text lines, the pairing code's card
// and its row of buttons. The card's countdown is the only thing that
// changes by itself: once a second, read from the clock it is given.
#ifndef PARVEL_APP_SCREENS_QT_ONBOARDING_SCREEN_VIEW_H_
#define PARVEL_APP_SCREENS_QT_ONBOARDING_SCREEN_VIEW_H_

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/screens/onboarding_screens.h"
#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {

using WallClock = std::function<base::Time()>;

// A note beside its mark on a rounded, filled row.
class NoteRowView final : public QWidget {
 public:
  NoteRowView(const NoteRow& note, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_;
};

// The pairing code's card; the live one counts down.
class PairingCodeCardView final : public QWidget {
 public:
  PairingCodeCardView(const PairingCodeCard& card, WallClock clock, QWidget* parent);
  // The countdown's text now; empty without one.
  QString Countdown() const;
  // Shows the countdown for the clock's time (the timer's tick, every
  // second while the card shows a countdown).
  void Tick();
  const QTimer& Timer() const { return timer_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PairingCodeCard card_;
  WallClock clock_;
  QLabel* countdown_ = nullptr;
  QTimer timer_;
};

// The whole screen: a ParvelTrayScreen holding the elements. Buttons with
// the default action are also pressed by Return.
QWidget* MakeOnboardingScreen(const ScreenContent& content, WallClock clock,
                              QWidget* parent = nullptr);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_ONBOARDING_SCREEN_VIEW_H_
