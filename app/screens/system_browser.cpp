/*
 * Accepts only strict https addresses with a host and no user information or fragment, and returns
 * the text exactly as given.
 */
#include "app/screens/system_browser.h"

#include <QUrl>

namespace parvel::app::screens {

base::Result<std::string> SystemBrowser::ValidatedURL(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.isEmpty()) return base::Fail(ErrInvalidURL);
  if (url.scheme().toLower() != QStringLiteral("https")) return base::Fail(ErrInvalidURL);
  if (url.host().isEmpty()) return base::Fail(ErrInvalidURL);
  // "https://@host" carries an empty user: an "@" in the authority at all.
  if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(u'@') ||
      url.hasFragment()) {
    return base::Fail(ErrInvalidURL);
  }
  // The input text is returned, not Qt's re-serialised form of the URL.
  return std::string(text);
}

}  // namespace parvel::app::screens
