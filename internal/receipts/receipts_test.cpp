/*
 * Checks that a complete receipt maps field by field to an outbox item with an empty destination
 * and a fixed JSON key order, and that a zero time is replaced by the clock. Also checks that a
 * different schema version or any one empty required field is refused, while an empty recovery
 * code is accepted.
 */
#include "internal/receipts/receipts.h"

#include <gtest/gtest.h>

namespace parvel::receipts {
namespace {

contracts::PolicyDecisionReceipt Receipt() {
  // Positional fields, matching the keys of the expected payload in the first test in the same
  // order: schema version, receipt id, policy id, decision, reason code, recovery code.
  return {1, "decision-evt-1", "unavailable", "block", "policy_unavailable", "start_onboarding"};
}

TEST(PolicyOutboxItem, BuildsReceiptItem) {
  const base::Time now = *base::ParseRFC3339("2026-02-03T04:05:06.789+01:00");
  auto item = PolicyOutboxItem(Receipt(), now);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->event_id, "decision-evt-1");
  EXPECT_EQ(item->kind, "receipt");
  EXPECT_EQ(item->priority, 100);
  EXPECT_EQ(item->created_at, now);
  EXPECT_EQ(item->next_attempt_at, now);
  EXPECT_TRUE(item->destination.empty());
  EXPECT_EQ(item->payload,
            R"({"schema_version":1,"receipt_id":"decision-evt-1","policy_id":"unavailable",)"
            R"("decision":"block","reason_code":"policy_unavailable","recovery_code":"start_onboarding"})");

  auto stamped = PolicyOutboxItem(Receipt(), base::kZeroTime);
  ASSERT_TRUE(stamped);
  EXPECT_FALSE(base::IsZero(stamped->created_at));
}

TEST(PolicyOutboxItem, RefusesIncompleteReceipts) {
  using R = contracts::PolicyDecisionReceipt;
  // Each entry breaks exactly one required field, and the loop starts from a fresh receipt each
  // time, so the failures never combine.
  void (*changes[])(R&) = {
      [](R& r) { r.schema_version = 2; }, [](R& r) { r.receipt_id.clear(); },
      [](R& r) { r.policy_id.clear(); },  [](R& r) { r.decision.clear(); },
      [](R& r) { r.reason_code.clear(); },
  };
  for (auto change : changes) {
    R r = Receipt();
    change(r);
    auto item = PolicyOutboxItem(r, base::Now());
    ASSERT_FALSE(item);
    EXPECT_TRUE(base::Is(item.error(), ErrInvalidPolicyReceipt));
  }
  // recovery_code is not among the checked fields, so clearing it still yields an item.
  R no_recovery = Receipt();
  no_recovery.recovery_code.clear();
  EXPECT_TRUE(PolicyOutboxItem(no_recovery, base::Now()));
}

}  // namespace
}  // namespace parvel::receipts
