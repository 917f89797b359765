// The onboarding model's default browser opener and code copier on this
// desktop: the system browser (Qt's desktop services: xdg-open, else the
// program named by $BROWSER) and the clipboard.
#ifndef PARVEL_APP_SCREENS_QT_PAIRING_BROWSER_H_
#define PARVEL_APP_SCREENS_QT_PAIRING_BROWSER_H_

#include <functional>
#include <string>

#include "app/screens/onboarding_model.h"

namespace parvel::app::screens::qt {

// Opens url, already validated, in the system browser; ErrLaunchFailed when
// no browser takes it. A system browser cannot be closed from here and
// never reports that it closed: the close function does nothing and
// on_dismissed is never called.
base::Result<OnboardingModel::CloseBrowser> OpenInSystemBrowser(const std::string& url,
                                                                std::function<void()> on_dismissed);

// Clears the clipboard and writes text to it as plain text; when reading it
// back gives anything else, ErrClipboardWriteFailed (the clearing stays).
base::Status WriteToClipboard(const std::string& text);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_PAIRING_BROWSER_H_
