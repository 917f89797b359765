// Test-only: app bundles whose property lists make them builds that take
// background updates (no code, no signature).
#ifndef PARVEL_APP_SHELL_HANDOVER_UPDATING_BUNDLE_FOR_TEST_H_
#define PARVEL_APP_SHELL_HANDOVER_UPDATING_BUNDLE_FOR_TEST_H_

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "app/service-client/wire_records.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace parvel::app::shell {

// Wraps the given dictionary members in a complete property list with an XML header; members go in
// as raw text, so callers pass already formed key and value elements.
inline std::string Plist(std::string_view members) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>{}</dict>"
      "</plist>\n",
      members);
}

// Emits both version keys with the same value, so the build number and the short version always
// agree in these test bundles.
inline std::string Versions(std::string_view version) {
  return fmt::format(
      "<key>CFBundleVersion</key><string>{0}</string>"
      "<key>CFBundleShortVersionString</key><string>{0}</string>",
      version);
}

// Writes an app bundle of channel ("dev", "uat" or "prod") at version that
// takes background updates, as far as its property lists tell; extra:
// more members of its Info.plist.
inline void WriteUpdatingBundle(const std::string& bundle, std::string_view channel,
                                std::string_view version, std::string_view extra = "") {
  // One fixed key, the base64 of 32 identical bytes, goes into both the app and the service lists
  // so that the two match.
  const std::string key = base::Base64Encode(std::string(32, '\x07'));
  // The channel text must name a known channel; its feed is taken from the wire records.
  auto feed = service_client::Feed(*service_client::InAppUpdateChannelFromText(channel));
  // A failed ASSERT_TRUE returns from this helper only, so callers must check HasFatalFailure
  // before going on.
  ASSERT_TRUE(feed);
  const std::string app = fmt::format(
      "<key>ParvelUpdateEnvironment</key><string>{0}</string>"
      "<key>SUFeedURL</key><string>{1}</string>"
      "<key>SURequireSignedFeed</key><true/><key>SUVerifyUpdateBeforeExtraction</key><true/>"
      "<key>SUSignedFeedFailureExpirationInterval</key><integer>0</integer>"
      "<key>SUPublicEDKey</key><string>{2}</string>"
      "<key>ParvelSupportsBackgroundUpdates</key><true/>"
      "<key>ParvelBackgroundUpdateCompatibility</key><integer>1</integer>{3}{4}",
      channel, *feed, key, Versions(version), extra);
  // The bundled service's list repeats the channel, key and version of the app list.
  const std::string service = fmt::format(
      "<key>CFBundleIdentifier</key><string>com.parvel.app.agent</string>"
      "<key>ParvelUpdateEnvironment</key><string>{}</string>"
      "<key>SUPublicEDKey</key><string>{}</string>{}",
      channel, key, Versions(version));
  // The launch agent list runs the app's own executable with the background update flag, at load
  // and again on its start interval.
  const std::string updater =
      "<key>Label</key><string>com.parvel.app.updater</string>"
      "<key>BundleProgram</key><string>Contents/MacOS/Parvel</string>"
      "<key>ProgramArguments</key><array><string>Parvel</string>"
      "<string>--parvel-background-update</string></array>"
      "<key>ProcessType</key><string>Background</string>"
      "<key>RunAtLoad</key><true/><key>StartInterval</key><integer>900</integer>";
  // Each list is written to its path relative to the bundle; the service list sits inside a nested
  // helper bundle.
  for (const auto& [relative, members] :
       {std::pair<std::string, std::string>{"Contents/Info.plist", app},
        {"Contents/Helpers/ParvelService.app/Contents/Info.plist", service},
        {"Contents/Library/LaunchAgents/com.parvel.app.updater.plist", updater}}) {
    const std::string path = base::JoinPath(bundle, relative);
    // Parent folders are created first, since none of these nested folders exist in a fresh bundle
    // folder.
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, Plist(members), {.mode = 0644, .sync_dir = false}));
  }
}

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_UPDATING_BUNDLE_FOR_TEST_H_
