/*
 * Tests the legacy keychain reads and deletes against FakeLegacyKeychain, which records each call
 * and can be told to fail per service, plus the login keychain's team and partition-description
 * helpers.
 */
#include "internal/platform/legacy_keychain.h"

#include <gtest/gtest.h>

#include "internal/platform/fake/legacy_product.h"
#include "internal/platform/login_keychain.h"
#include "internal/platform/secure_store.h"

namespace parvel::platform {
namespace {

using fake::FakeLegacyKeychain;

const base::Context kCtx = base::Context::Background();

// Copies each token's bytes into a string so results compare with EXPECT_EQ.
std::vector<std::string> Texts(const LegacyBearers& bearers) {
  std::vector<std::string> out;
  for (const auto& t : bearers.tokens) out.emplace_back(t.view());
  return out;
}

TEST(LegacyKeychainTest, ReadsTheClaudeBearers) {
  FakeLegacyKeychain keychain;
  keychain.items[{"com.parvel.daemon.dev", "parvel.otel.credential.claude_code"}] = "token-b";
  auto one = ReadLegacyClaudeBearers(kCtx, keychain);
  EXPECT_EQ(Texts(one), std::vector<std::string>{"token-b"});
  EXPECT_FALSE(one.error);
  // All four reads run in order, services outer and accounts inner, even after a token is found.
  EXPECT_EQ(keychain.calls, (std::vector<std::string>{
                                "read com.parvel.daemon parvel/otel/claude_code/bearer",
                                "read com.parvel.daemon parvel.otel.credential.claude_code",
                                "read com.parvel.daemon.dev parvel/otel/claude_code/bearer",
                                "read com.parvel.daemon.dev parvel.otel.credential.claude_code"}));

  // A refused read is remembered; the other items are still read.
  keychain.items[{"com.parvel.daemon", "parvel/otel/claude_code/bearer"}] = "";  // empty: skipped
  // The error is keyed by service, so both accounts of com.parvel.daemon are refused while
  // com.parvel.daemon.dev still yields token-b.
  keychain.read_errors.emplace("com.parvel.daemon", base::Error("interaction not allowed"));
  auto partial = ReadLegacyClaudeBearers(kCtx, keychain);
  EXPECT_EQ(Texts(partial), std::vector<std::string>{"token-b"});
  ASSERT_TRUE(partial.error);
  EXPECT_TRUE(base::Is(*partial.error, ErrLegacyKeychainUnavailable));
  // The backend's own text is replaced by the generic error's text.
  EXPECT_EQ(partial.error->Text(), "legacy Keychain unavailable");

  keychain.read_errors.clear();
  // One byte past kMaxSecureValueBytes turns the value into an error instead of a token.
  keychain.items[{"com.parvel.daemon", "parvel/otel/claude_code/bearer"}] =
      std::string(kMaxSecureValueBytes + 1, 'x');
  auto large = ReadLegacyClaudeBearers(kCtx, keychain);
  EXPECT_EQ(Texts(large), std::vector<std::string>{"token-b"});
  EXPECT_TRUE(large.error && base::Is(*large.error, ErrLegacyKeychainUnavailable));

  auto [ended, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  keychain.calls.clear();
  // An already canceled context returns ErrCanceled before any read, so the fake records no call.
  auto stopped = ReadLegacyClaudeBearers(ended, keychain);
  EXPECT_TRUE(stopped.tokens.empty());
  EXPECT_TRUE(stopped.error && base::Is(*stopped.error, base::ErrCanceled));
  EXPECT_TRUE(keychain.calls.empty());
}

TEST(LegacyKeychainTest, DeletesBothServices) {
  FakeLegacyKeychain keychain;
  // Deleting with nothing stored succeeds, since not found counts as success.
  EXPECT_TRUE(DeleteLegacyKeychainItems(kCtx, keychain));  // nothing there
  keychain.items[{"com.parvel.daemon.dev", "a"}] = "v";
  // The first service fails; the second must still be deleted and the failure reported.
  keychain.delete_errors.emplace("com.parvel.daemon", base::Error("auth failed"));
  auto st = DeleteLegacyKeychainItems(kCtx, keychain);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrLegacyKeychainUnavailable));
  EXPECT_TRUE(keychain.items.empty());  // the second service was still cleaned

  auto [ended, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  // The context is checked before each service, so its error comes back unchanged.
  EXPECT_TRUE(base::Is(DeleteLegacyKeychainItems(ended, keychain).error(), base::ErrCanceled));
}

TEST(LoginKeychainTest, TeamsAndPartitionDescriptions) {
  EXPECT_TRUE(ValidSigningTeam("7QJ2LXK9VD"));
  // Nine and eleven characters, lower case and a trailing dash are all rejected.
  for (std::string_view bad : {"", "7QJ2LXK9V", "7QJ2LXK9VDX", "7qj2lxk9vd", "7QJ2LXK9V-"}) {
    EXPECT_FALSE(ValidSigningTeam(bad)) << bad;
  }
  EXPECT_EQ(TeamPartitionEntry("7QJ2LXK9VD"), "teamid:7QJ2LXK9VD");
  EXPECT_EQ(*DecodePartitionDescription("3c3F786d"), "<?xm");
  // Empty text, an odd count of characters, the letter g and an inner space all fail to decode.
  for (std::string_view bad : {"", "3c3", "3g", "3c 3"}) {
    EXPECT_FALSE(DecodePartitionDescription(bad)) << bad;
  }
}

}  // namespace
}  // namespace parvel::platform
