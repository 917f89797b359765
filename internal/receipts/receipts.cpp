/*
 * Turns a policy decision receipt into an outbox item due at once. The receipt id becomes the
 * event id and the receipt's JSON becomes the payload; an incomplete receipt is refused before
 * anything is built.
 */
#include "internal/receipts/receipts.h"

namespace parvel::receipts {

base::Result<storage::OutboxItem> PolicyOutboxItem(const contracts::PolicyDecisionReceipt& receipt,
                                                   base::Time now) {
  if (receipt.schema_version != contracts::kSchemaVersion || receipt.receipt_id.empty() ||
      receipt.policy_id.empty() || receipt.decision.empty() || receipt.reason_code.empty()) {
    return base::Fail(ErrInvalidPolicyReceipt);
  }
  // A zero time is replaced by the clock, so created_at and next_attempt_at are always set and
  // equal.
  if (base::IsZero(now)) now = base::Now();
  storage::OutboxItem item;
  item.event_id = receipt.receipt_id;
  item.kind = "receipt";
  item.priority = kReceiptPriority;
  item.created_at = now;
  item.next_attempt_at = now;
  item.payload = contracts::ToJson(receipt);
  return item;
}

}  // namespace parvel::receipts
