// Helpers shared by the storage tests (header only; not part of the library).
#ifndef PARVEL_INTERNAL_STORAGE_TEST_UTIL_H_
#define PARVEL_INTERNAL_STORAGE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/time_text.h"
#include "internal/storage/database.h"

namespace parvel::storage::testing {

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto dir = base::MakeTempDir("parvel-storage-test");
    // A failed creation records a non-fatal failure and the test keeps running on the fallback
    // path; the destructor ignores the removal result either way.
    EXPECT_TRUE(dir.has_value());
    path_ = dir.value_or("/nonexistent");
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline base::Context Bg() { return base::Context::Background(); }

// 2025-01-02T03:04:05Z plus the given offset.
inline base::Time At(std::chrono::nanoseconds offset = {}) {
  using namespace std::chrono;
  // The offset is added after the fixed instant is built, so the default zero offset gives that
  // instant itself and negative offsets reach earlier.
  return base::Time(sys_days(year(2025) / 1 / 2).time_since_epoch() + hours(3) + minutes(4) + seconds(5)) +
         offset;
}

// Runs a query returning one integer.
inline int64_t QueryInt(Database& db, const std::string& sql) {
  // Failures here are non-fatal, with the SQL or the error text attached; the value returned is
  // the first column of the first row.
  auto conn = db.DB(Bg());
  EXPECT_TRUE(conn.has_value());
  auto stmt = conn->Query(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().Text());
  auto row = stmt->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->Int64(0);
}

inline std::string QueryText(Database& db, const std::string& sql) {
  auto conn = db.DB(Bg());
  EXPECT_TRUE(conn.has_value());
  auto stmt = conn->Query(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().Text());
  auto row = stmt->Step();
  // Rather than failing, a missing row or a NULL column yields a marker string, so a test can
  // compare against "<no row>" or "<null>" directly.
  if (!row.has_value() || !*row) return "<no row>";
  return stmt->IsNull(0) ? "<null>" : stmt->Text(0);
}

inline void ExecSql(Database& db, const std::string& sql) {
  auto conn = db.DB(Bg());
  // A fatal assertion in a void helper returns from this helper only, not from the calling test.
  ASSERT_TRUE(conn.has_value());
  auto st = conn->ExecScript(sql);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
}

}  // namespace parvel::storage::testing

#endif  // PARVEL_INTERNAL_STORAGE_TEST_UTIL_H_
