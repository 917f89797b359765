/*
 * Gives the onboarding model a browser opener and a clipboard writer built on Qt's
 * application-wide desktop and clipboard services.
 */
#include "app/screens/qt/pairing_browser.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "app/screens/system_browser.h"

namespace parvel::app::screens::qt {

base::Result<OnboardingModel::CloseBrowser> OpenInSystemBrowser(const std::string& url,
                                                                std::function<void()>) {
  // In strict mode a malformed url is invalid rather than corrected, so it fails with
  // ErrLaunchFailed and nothing is opened.
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || !QDesktopServices::openUrl(parsed)) return base::Fail(ErrLaunchFailed);
  return OnboardingModel::CloseBrowser([] {});
}

base::Status WriteToClipboard(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return base::Fail(ErrClipboardWriteFailed);
  const QString value = QString::fromStdString(text);
  clipboard->clear();
  clipboard->setText(value);
  // Reading the text back is the only check that the write took effect.
  if (clipboard->text() != value) return base::Fail(ErrClipboardWriteFailed);
  return base::Ok();
}

}  // namespace parvel::app::screens::qt
