/*
 * Exercises the credential table, the free Read, Load and Delete functions and the
 * SecureTokenVerifier against an in-memory secure store. Two derived stores shape the cases:
 * StoreWithEmptyItem answers one account with an empty value, and StampedStore builds change
 * stamps from a folder counter plus a per-account write count. The stamp tests count Get calls and
 * SharedStamp calls to show when the verifier's cache reads the store again and when it answers
 * from what it holds.
 */
#include "internal/otelreceiver/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/platform/fake/memory_secure_store.h"

namespace parvel::otelreceiver {
namespace {

using platform::fake::MemorySecureStore;

const base::Context kCtx = base::Context::Background();

// The memory store with one account that reads back as an empty value, as
// a keychain item without data does.
class StoreWithEmptyItem : public MemorySecureStore {
 public:
  explicit StoreWithEmptyItem(std::string account) : empty_(std::move(account)) {}
  base::Result<base::SecretBytes> Get(const base::Context& ctx, std::string_view account) override {
    // Answers before the memory store, so this account reads back empty even after a Put and never
    // reports not-found.
    if (account == empty_) return base::SecretBytes();
    return MemorySecureStore::Get(ctx, account);
  }

 private:
  std::string empty_;
};

TEST(CredentialsTest, TableAndReferences) {
  EXPECT_EQ(CredentialRef("codex"), "parvel/otel/codex/bearer");
  EXPECT_EQ(CredentialRef("claude_code"), "parvel/otel/claude_code/bearer");
  EXPECT_EQ(CredentialRef("github_copilot"), "parvel/otel/github_copilot/bearer");
  EXPECT_EQ(CredentialRef("cursor"), "");
}

TEST(CredentialsTest, LegacyCredentialIsReadInPlaceAndMovedByLoadOrVerify) {
  // The same legacy-only setup runs twice, moved once by LoadCredential and once by a successful
  // Verify; both must leave the value only under the current key.
  for (const bool by_verify : {false, true}) {
    auto store = std::make_shared<MemorySecureStore>();
    ASSERT_TRUE(store->Put(kCtx, "parvel.otel.credential.codex", "legacy-token"));

    // ReadCredential does not migrate, so both keys stay as they were after it.
    auto read = ReadCredential(kCtx, store.get(), "codex");
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(read->view(), "legacy-token");
    EXPECT_EQ(store->Value("parvel.otel.credential.codex"), "legacy-token");
    EXPECT_EQ(store->Value("parvel/otel/codex/bearer"), std::nullopt);

    if (by_verify) {
      SecureTokenVerifier verifier(store);
      EXPECT_EQ(verifier.Verify(kCtx, "legacy-token"), "codex");
    } else {
      auto loaded = LoadCredential(kCtx, store.get(), "codex");
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->view(), "legacy-token");
    }
    EXPECT_EQ(store->Value("parvel/otel/codex/bearer"), "legacy-token") << by_verify;
    EXPECT_EQ(store->Value("parvel.otel.credential.codex"), std::nullopt) << by_verify;
  }
}

TEST(CredentialsTest, FailedMoveKeepsTheLegacyKeyAndStillAuthenticates) {
  auto store = std::make_shared<MemorySecureStore>();
  ASSERT_TRUE(store->Put(kCtx, "parvel.otel.credential.claude_code", "old"));
  // With every Put failing, the move stores nothing and so never deletes the legacy key, yet
  // Verify still matches because the legacy value is returned either way.
  store->SetFailure(MemorySecureStore::Op::kPut, base::Error("store is read-only"));
  SecureTokenVerifier verifier(store);
  EXPECT_EQ(verifier.Verify(kCtx, "old"), "claude_code");
  EXPECT_EQ(store->Value("parvel.otel.credential.claude_code"), "old");
}

TEST(CredentialsTest, CurrentKeyWinsAndDeleteRemovesBoth) {
  auto store = std::make_shared<MemorySecureStore>();
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "current"));
  ASSERT_TRUE(store->Put(kCtx, "parvel.otel.credential.codex", "legacy"));
  // The current key is found first, so the legacy key is never looked at: its value stays in place
  // and cannot authenticate.
  EXPECT_EQ(ReadCredential(kCtx, store.get(), "codex")->view(), "current");
  EXPECT_EQ(LoadCredential(kCtx, store.get(), "codex")->view(), "current");
  EXPECT_EQ(store->Value("parvel.otel.credential.codex"), "legacy");
  SecureTokenVerifier verifier(store);
  EXPECT_EQ(verifier.Verify(kCtx, "legacy"), std::nullopt);

  // A second delete over an empty store meets not-found on each key, which counts as success.
  ASSERT_TRUE(DeleteCredential(kCtx, store.get(), "codex"));
  EXPECT_EQ(store->Value("parvel/otel/codex/bearer"), std::nullopt);
  EXPECT_EQ(store->Value("parvel.otel.credential.codex"), std::nullopt);
  // Nothing left: still a success.
  EXPECT_TRUE(DeleteCredential(kCtx, store.get(), "codex"));
  auto unknown = DeleteCredential(kCtx, store.get(), "cursor");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), platform::ErrSecureValueNotFound));
  EXPECT_EQ(unknown.error().Text(), "secure value not found");
}

TEST(CredentialsTest, DeleteKeepsEveryFailureRecognisable) {
  auto store = std::make_shared<MemorySecureStore>();
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "a"));
  const base::Error locked("secure storage interaction unavailable");
  // Every Get fails with an error other than not-found, so the current and the legacy key each
  // note it, and the joined text repeats it twice.
  store->SetFailure(MemorySecureStore::Op::kGet, locked);
  auto deleted = DeleteCredential(kCtx, store.get(), "codex");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(base::Is(deleted.error(), locked));
  EXPECT_EQ(deleted.error().Text(),
            "secure storage interaction unavailable; secure storage interaction unavailable");

  // Reads work again: the current key is found and its Delete fails, while the absent legacy key
  // is skipped, so only the refused error remains.
  store->SetFailure(MemorySecureStore::Op::kGet, std::nullopt);
  const base::Error refused("secure storage operation failed");
  store->SetFailure(MemorySecureStore::Op::kDelete, refused);
  deleted = DeleteCredential(kCtx, store.get(), "codex");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(base::Is(deleted.error(), refused));
}

TEST(CredentialsTest, EmptyCurrentValueIsNoCredential) {
  // The empty account is the current codex key, while the real value sits under the legacy key.
  auto store = std::make_shared<StoreWithEmptyItem>("parvel/otel/codex/bearer");
  ASSERT_TRUE(store->Put(kCtx, "parvel.otel.credential.codex", "legacy"));
  auto read = ReadCredential(kCtx, store.get(), "codex");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());  // the legacy key is not consulted
  SecureTokenVerifier verifier(store);
  // HasCredential needs a non-empty value and Verify skips empty rows, so the legacy value cannot
  // match; an empty token is refused before any read.
  EXPECT_FALSE(verifier.HasCredential(kCtx, "codex"));
  EXPECT_EQ(verifier.Verify(kCtx, "legacy"), std::nullopt);
  EXPECT_EQ(verifier.Verify(kCtx, ""), std::nullopt);
}

TEST(CredentialsTest, VerifyMatchesWholeTokensInTableOrder) {
  auto store = std::make_shared<MemorySecureStore>();
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "shared"));
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/claude_code/bearer", "claude-token"));
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/github_copilot/bearer", "shared"));
  SecureTokenVerifier verifier(store);
  // Two rows share one value; the refused tokens are one byte longer, one byte shorter, and
  // different only in the last byte.
  const struct {
    std::string token;
    std::optional<std::string> connector;
  } cases[] = {
      {"shared", "codex"},  // codex comes before github_copilot
      {"claude-token", "claude_code"},
      {"claude-token!", std::nullopt},  // one byte more
      {"claude-toke", std::nullopt},
      {"claude-tokeN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifier.Verify(kCtx, c.token), c.connector) << c.token;
  }
  EXPECT_TRUE(verifier.HasCredential(kCtx, "github_copilot"));
  EXPECT_FALSE(verifier.HasCredential(kCtx, "cursor"));

  // A store that is not ready refuses every bearer.
  store->SetFailure(MemorySecureStore::Op::kGet, base::Error("secure storage is initializing"));
  // A real read error reaches every row as a failed read, so nothing matches.
  EXPECT_EQ(verifier.Verify(kCtx, "shared"), std::nullopt);
  EXPECT_FALSE(verifier.HasCredential(kCtx, "codex"));
  EXPECT_EQ(SecureTokenVerifier(nullptr).Verify(kCtx, "shared"), std::nullopt);
}

// A store that stamps each account with the count of its changes.
class StampedStore : public MemorySecureStore, public platform::ChangeStamps {
 public:
  // Each account's stamp is its write count, zero for one never written, so it moves with every
  // Put or Delete through this class.
  base::Result<std::string> ChangeStamp(const base::Context&, std::string_view account) override {
    if (stamp_fails) return base::Fail(base::Error("stat failed"));
    std::lock_guard lock(mu_);
    return std::to_string(changes_[std::string(account)]);
  }
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override {
    // The count moves before the write, so even a failed write changes the next stamp.
    Changed(account);
    return MemorySecureStore::Put(ctx, account, value);
  }
  base::Status Delete(const base::Context& ctx, std::string_view account) override {
    Changed(account);
    return MemorySecureStore::Delete(ctx, account);
  }
  void Changed(std::string_view account) {
    std::lock_guard lock(mu_);
    ++changes_[std::string(account)];
  }
  // The folders' part, moved by FolderChanged and counted.
  base::Result<std::string> SharedStamp(const base::Context&) override {
    if (stamp_fails) return base::Fail(base::Error("stat failed"));
    std::lock_guard lock(mu_);
    ++shared_stamps;
    // Concatenated with the account's count by the verifier's cache, giving for example folder0:4.
    return "folder" + std::to_string(folder_changes_) + ":";
  }
  base::Result<std::string> AccountStamp(const base::Context& ctx,
                                         std::string_view account) override {
    return ChangeStamp(ctx, account);
  }
  void FolderChanged() {
    std::lock_guard lock(mu_);
    ++folder_changes_;
  }
  bool stamp_fails = false;
  int shared_stamps = 0;

 private:
  int folder_changes_ = 0;
  std::mutex mu_;
  std::map<std::string, int> changes_;
};

// Values are read again exactly when their stamps move: a refused bearer
// costs no read, and a rotated or deleted credential is never used stale.
TEST(CredentialsTest, VerifierReadsAgainOnlyWhatChanged) {
  auto store = std::make_shared<StampedStore>();
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "codex-old"));
  SecureTokenVerifier verifier(store);
  EXPECT_EQ(verifier.Verify(kCtx, "codex-old"), "codex");
  // Taken once the cache is full; neither a refused nor an accepted check with unchanged stamps
  // may add to it.
  const int reads = store->Calls(MemorySecureStore::Op::kGet);
  EXPECT_EQ(verifier.Verify(kCtx, "wrong"), std::nullopt);
  EXPECT_EQ(verifier.Verify(kCtx, "codex-old"), "codex");
  EXPECT_EQ(store->Calls(MemorySecureStore::Op::kGet), reads) << "nothing changed";

  // The codex count becomes two, so its stamp differs and the next check reads the new value.
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "codex-new"));
  EXPECT_EQ(verifier.Verify(kCtx, "codex-old"), std::nullopt);
  EXPECT_EQ(verifier.Verify(kCtx, "codex-new"), "codex");
  // The count becomes three; the new read finds nothing, and neither does the legacy key.
  ASSERT_TRUE(store->Delete(kCtx, "parvel/otel/codex/bearer"));
  EXPECT_EQ(verifier.Verify(kCtx, "codex-new"), std::nullopt);
  EXPECT_FALSE(verifier.HasCredential(kCtx, "codex"));

  // The folders are looked at once per check, and a change there alone
  // makes the next check read again.
  ASSERT_TRUE(store->Put(kCtx, "parvel/otel/codex/bearer", "codex-4"));
  EXPECT_EQ(verifier.Verify(kCtx, "codex-4"), "codex");
  // One check takes the shared stamp exactly once, although it stamps several keys.
  const int shared = store->shared_stamps;
  const int before = store->Calls(MemorySecureStore::Op::kGet);
  EXPECT_EQ(verifier.Verify(kCtx, "codex-4"), "codex");
  EXPECT_EQ(store->shared_stamps, shared + 1);
  EXPECT_EQ(store->Calls(MemorySecureStore::Op::kGet), before);
  // Moving only the shared part changes every account's full stamp, so the next check reads again.
  store->FolderChanged();
  EXPECT_EQ(verifier.Verify(kCtx, "codex-4"), "codex");
  EXPECT_GT(store->Calls(MemorySecureStore::Op::kGet), before);

  // A changed value behind an unchanged stamp is still seen once stamps
  // fail: without a stamp, every check reads.
  ASSERT_TRUE(store->MemorySecureStore::Put(kCtx, "parvel/otel/codex/bearer", "codex-3"));
  // The plain MemorySecureStore Put above left the count at four, so the cached codex-4 still
  // looks current; with stamps failing, each Get drops its entry and reads the store.
  store->stamp_fails = true;
  EXPECT_EQ(verifier.Verify(kCtx, "codex-3"), "codex");
}

}  // namespace
}  // namespace parvel::otelreceiver
