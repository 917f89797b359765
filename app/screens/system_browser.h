// The checks and failures of the pairing browser and the clipboard writer
// that the onboarding model uses: a verification address is opened only
// when it is a plain https address with a host, and no user, password or
// fragment. The Qt realisations (the system browser, the clipboard) are in
// qt/pairing_browser.h.
#ifndef PARVEL_APP_SCREENS_SYSTEM_BROWSER_H_
#define PARVEL_APP_SCREENS_SYSTEM_BROWSER_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::app::screens {

// The text is not an acceptable verification address.
inline const base::Error ErrInvalidURL("invalid verification url");
// The browser could not be started.
inline const base::Error ErrLaunchFailed("browser launch failed");
// The clipboard did not take the text.
inline const base::Error ErrClipboardWriteFailed("clipboard write failed");

struct SystemBrowser {
  // The address as given, once it parses strictly (Qt's strict URL mode)
  // with the scheme "https" in any case, a host, and no user information
  // or fragment (a bare "#" is an empty fragment); nothing is normalised.
  // Else ErrInvalidURL.
  static base::Result<std::string> ValidatedURL(std::string_view text);
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_SYSTEM_BROWSER_H_
