/*
 * Exercises the state store on an in-memory database: a full put, replace, get and delete cycle
 * with binary and empty values, and that an empty key or a missing database fails every operation
 * with ErrStateStoreUnavailable without writing a row.
 */
#include "internal/storage/state_store.h"

#include <gtest/gtest.h>

#include "internal/storage/test_util.h"

namespace parvel::storage {
namespace {

using testing::Bg;
using testing::QueryText;

TEST(StateStore, PutGetReplaceDelete) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  StateStore store = NewStateStore(*db);
  // Nine bytes with a leading zero byte and a 0xff byte, so the value must round-trip as a blob
  // rather than as C text.
  const std::string binary("\0\x01{json}\xff", 9);
  ASSERT_TRUE(store.Put(Bg(), "k", binary));
  auto got = store.Get(Bg(), "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, binary);
  std::string first_time = QueryText(**db, "SELECT updated_at FROM state_store");
  EXPECT_TRUE(base::ParseRFC3339(first_time));

  ASSERT_TRUE(store.Put(Bg(), "k", ""));  // an empty value is a value
  got = store.Get(Bg(), "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  std::string second_time = QueryText(**db, "SELECT updated_at FROM state_store");
  // Strict comparison: the replacing Put must stamp a later updated_at than the first one did.
  EXPECT_GT(base::ParseRFC3339(second_time).value(), base::ParseRFC3339(first_time).value());

  ASSERT_TRUE(store.Delete(Bg(), "k"));
  EXPECT_TRUE(base::Is(store.Get(Bg(), "k").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store.Get(Bg(), "never").error(), ErrNotFound));
  // Deleting a key that was never stored still succeeds.
  EXPECT_TRUE(store.Delete(Bg(), "never"));
}

TEST(StateStore, EmptyKeyOrNoDatabaseIsUnavailable) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  StateStore no_db = NewStateStore(nullptr);
  StateStore store = NewStateStore(*db);
  std::vector<base::Error> errors = {store.Put(Bg(), "", "v").error(), store.Get(Bg(), "").error(),
                                     store.Delete(Bg(), "").error(), no_db.Put(Bg(), "k", "v").error(),
                                     no_db.Get(Bg(), "k").error(), no_db.Delete(Bg(), "k").error()};
  for (const auto& err : errors) {
    EXPECT_TRUE(base::Is(err, ErrStateStoreUnavailable));
    EXPECT_EQ(err.Text(), "state store is unavailable");
  }
  // The zero row count shows the rejected empty-key Put wrote nothing.
  EXPECT_EQ(QueryText(**db, "SELECT COUNT(*) FROM state_store"), "0");
}

}  // namespace
}  // namespace parvel::storage
