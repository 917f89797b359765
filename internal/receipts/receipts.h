// Decision receipts: the proof of one policy decision, stored in the outbox
// beside the event it decided.
#ifndef PARVEL_INTERNAL_RECEIPTS_RECEIPTS_H_
#define PARVEL_INTERNAL_RECEIPTS_RECEIPTS_H_

#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"
#include "internal/storage/outbox.h"

namespace parvel::receipts {

inline const base::Error ErrInvalidPolicyReceipt("invalid policy receipt");

inline constexpr int kReceiptPriority = 100;

// The receipt as an outbox item of kind "receipt": its id as the event id,
// priority 100, now (the current time when zero) as creation and first
// attempt time, and its JSON as the payload. Fails with
// ErrInvalidPolicyReceipt unless the schema version is 1 and the receipt id,
// policy id, decision and reason code are set.
base::Result<storage::OutboxItem> PolicyOutboxItem(const contracts::PolicyDecisionReceipt& receipt,
                                                   base::Time now);

}  // namespace parvel::receipts

#endif  // PARVEL_INTERNAL_RECEIPTS_RECEIPTS_H_
