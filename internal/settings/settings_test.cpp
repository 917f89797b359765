/*
 * Exercises the settings Service against MemoryStore, an in-memory Store whose writes can be made
 * to fail, and once against a real database file. A table of Update payloads fixes which are
 * accepted, which are invalid and which are forbidden, and checks what each one leaves in the
 * store and in Get. Further tests pin the forbidden-key message and the exact bytes of the stored
 * record. They also check that a failed write keeps earlier values, how Get treats unusable or
 * loosely keyed records, that values survive a reopen, and which key words forbidden() matches.
 */
#include "internal/settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/base/files.h"
#include "internal/storage/database.h"

namespace parvel::settings {
namespace {

// MemoryStore::Get fails with kNotStored for an absent key, so a service on an empty store reads
// through this failure.
const base::Error kNotStored("not found");
const base::Error kDiskFull("disk full");

// An in-memory store whose writes can be made to fail.
class MemoryStore : public Store {
 public:
  // Answers from values alone: the stored string when the key is present, else a kNotStored
  // failure.
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail(kNotStored);
    return it->second;
  }
  // With fail_puts set, returns kDiskFull before touching values, so values keeps exactly what
  // earlier successful puts wrote.
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    if (fail_puts) return base::Fail(kDiskFull);
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  // Tests seed records here and read them back by kStateKey, bypassing the Service.
  std::map<std::string, std::string> values;
  bool fail_puts = false;
};

const auto kBackground = base::Context::Background();

// Each case gets a fresh store and service, so no case sees a record or cache left by another.
TEST(SettingsUpdate, Table) {
  enum Want { kOk, kInvalid, kForbidden };
  struct Case {
    std::string payload;
    Want want;
    // Left default for failing cases; compared only when want is kOk.
    Values values{};  // on success
  };
  // Worked bounds: 60 and 86400 pass while 59 and 86401 fail; a key left out takes its default
  // ("{}" gives {true, 300}); 300.5, 3e2, "300", null and a 64-bit overflow are all invalid; key
  // case matters; unknown keys are invalid; a forbidden key wins even beside a valid one; trailing
  // or truncated text is invalid.
  const Case cases[] = {
      {R"({"reporting_interval_sec":60})", kOk, {true, 60}},
      {R"({"reporting_interval_sec":86400})", kOk, {true, 86400}},
      {R"( {"notifications_enabled":false} )", kOk, {false, 300}},
      {R"({"notifications_enabled":false,"reporting_interval_sec":120})", kOk, {false, 120}},
      {"{}", kOk, {true, 300}},
      {R"({"reporting_interval_sec":59})", kInvalid},
      {R"({"reporting_interval_sec":86401})", kInvalid},
      {R"({"reporting_interval_sec":300.5})", kInvalid},
      {R"({"reporting_interval_sec":3e2})", kInvalid},
      {R"({"reporting_interval_sec":"300"})", kInvalid},
      {R"({"reporting_interval_sec":null})", kInvalid},
      {R"({"reporting_interval_sec":18446744073709551615})", kInvalid},
      {R"({"notifications_enabled":"true"})", kInvalid},
      {R"({"Notifications_Enabled":true})", kInvalid},
      {R"({"theme":"dark"})", kInvalid},
      {R"({"prompt_retention":1})", kForbidden},
      {R"({"FilePath":"x"})", kForbidden},
      {R"({"reporting_interval_sec":120,"api_token":"x"})", kForbidden},
      {"[]", kInvalid},
      {"true", kInvalid},
      {"", kInvalid},
      {"  ", kInvalid},
      {"null", kInvalid},
      {"{}{}", kInvalid},
      {"{} x", kInvalid},
      {R"({"reporting_interval_sec":120)", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto store = std::make_shared<MemoryStore>();
    Service service(store);
    auto got = service.Update(kBackground, c.payload);
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, c.values);
        // The record written must be ToJson of the expected values, not the payload as sent.
        EXPECT_EQ(store->values.at(std::string(kStateKey)), ToJson(c.values));
        break;
      case kInvalid:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(base::Is(got.error(), ErrInvalid)) << got.error().Text();
        // A rejected payload must write nothing at all.
        EXPECT_TRUE(store->values.empty());
        break;
      case kForbidden:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(base::Is(got.error(), ErrForbidden)) << got.error().Text();
        EXPECT_TRUE(store->values.empty());
        break;
    }
    // After a rejection Get must still report Values{}, the same as a service whose store holds
    // nothing.
    EXPECT_EQ(service.Get(kBackground), c.want == kOk ? c.values : Values{});
  }
}

// The service has no store, so this passes only if the forbidden key is rejected before any store
// access; the message ends with the offending key.
TEST(SettingsUpdate, ForbiddenKeyIsNamedAtTheEnd) {
  Service service(nullptr);
  auto got = service.Update(kBackground, R"({"prompt_retention":1})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "forbidden setting: prompt_retention");
}

// The literal key pins the record's name, and the expected text fixes the field order:
// notifications_enabled before reporting_interval_sec.
TEST(SettingsUpdate, RecordIsWrittenInFixedOrder) {
  auto store = std::make_shared<MemoryStore>();
  Service service(store);
  ASSERT_TRUE(service.Update(kBackground, R"({"reporting_interval_sec":120})"));
  EXPECT_EQ(store->values.at("parvel.agent.settings.v1"),
            R"({"notifications_enabled":true,"reporting_interval_sec":120})");
}

// The second update fails in Put, yet Get must still give {true, 120}, not the {false, 600} of the
// failed write.
TEST(SettingsUpdate, FailedStoreWriteKeepsEarlierValues) {
  auto store = std::make_shared<MemoryStore>();
  Service service(store);
  ASSERT_TRUE(service.Update(kBackground, R"({"reporting_interval_sec":120})"));
  store->fail_puts = true;
  auto got = service.Update(kBackground, R"({"reporting_interval_sec":600,"notifications_enabled":false})");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kDiskFull));
  EXPECT_EQ(service.Get(kBackground), (Values{true, 120}));
}

// Each unusable record makes Get fall back to Values{} instead of failing; a missing interval
// reads as 0, which is out of range.
TEST(SettingsGet, UnusableRecordsKeepTheCache) {
  const std::string records[] = {
      R"({"notifications_enabled":false})",  // interval 0 is out of range
      R"({"notifications_enabled":false,"reporting_interval_sec":59})",
      R"({"notifications_enabled":false,"reporting_interval_sec":"120"})",
      "not json",
      "[]",
      "null",
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    auto store = std::make_shared<MemoryStore>();
    store->values[std::string(kStateKey)] = record;
    Service service(store);
    EXPECT_EQ(service.Get(kBackground), Values{});
  }
}

// Unlike Update, reading a stored record ignores key case ("Reporting_Interval_Sec") and unknown
// keys ("extra").
TEST(SettingsGet, StoredRecordReplacesCache) {
  auto store = std::make_shared<MemoryStore>();
  store->values[std::string(kStateKey)] =
      R"({"Reporting_Interval_Sec":900,"notifications_enabled":false,"extra":1})";
  Service service(store);
  EXPECT_EQ(service.Get(kBackground), (Values{false, 900}));
}

// The refused update to 5 must not disturb the stored 120. The first database is closed before the
// same path is reopened, and the second service must read {true, 120} back.
TEST(SettingsStore, SurviveReopenOfTheDatabase) {
  auto dir = base::MakeTempDir("parvel-settings-test");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/state.db";
  {
    auto db = storage::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    Service service(StoreOn(storage::NewStateStore(*db)));
    ASSERT_TRUE(service.Update(kBackground, R"({"reporting_interval_sec":120})"));
    auto refused = service.Update(kBackground, R"({"reporting_interval_sec":5})");
    ASSERT_FALSE(refused);
    ASSERT_TRUE((*db)->Close());
  }
  {
    auto db = storage::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    Service service(StoreOn(storage::NewStateStore(*db)));
    EXPECT_EQ(service.Get(kBackground), (Values{true, 120}));
    ASSERT_TRUE((*db)->Close());
  }
  (void)base::RemoveAll(*dir);
}

// Forbidden words are matched anywhere in the key and in any case: "TOKEN" at the end, "cookie" in
// the middle, "ENVIRONMENT" in capitals.
TEST(SettingsForbidden, WordsAnywhereInAnyCase) {
  EXPECT_TRUE(forbidden("Session_TOKEN"));
  EXPECT_TRUE(forbidden("my_cookie_jar"));
  EXPECT_TRUE(forbidden("ENVIRONMENT"));
  EXPECT_FALSE(forbidden("reporting_interval_sec"));
  EXPECT_FALSE(forbidden("notifications_enabled"));
}

}  // namespace
}  // namespace parvel::settings
