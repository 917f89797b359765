// The diagnostics bundle the app may export. An export needs the user's
// consent, an audit receipt identifier and an expiry in the future; the
// fields it carries pass through Redact, which keeps only an approved set of
// status-like keys and drops everything that could carry private content.
//
// Stateless and thread-safe.
#ifndef PARVEL_INTERNAL_DIAGNOSTICS_DIAGNOSTICS_H_
#define PARVEL_INTERNAL_DIAGNOSTICS_DIAGNOSTICS_H_

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time_text.h"

namespace parvel::diagnostics {

inline const base::Error ErrUserDenied("diagnostics export denied");
inline const base::Error ErrAuditReceiptRequired("diagnostics audit receipt required");
inline const base::Error ErrBundleExpired("diagnostics bundle expired");

using Fields = std::optional<boost::json::object>;

struct ExportRequest {
  bool confirmed = false;
  base::Time expires_at{};
  base::Time now{};  // the zero time means the current time
  std::string receipt_id;
  Fields fields;     // optional
};

struct Bundle {
  uint32_t schema_version = 0;  // "schema_version": 1
  std::string expires_at;       // "expires_at": UTC, whole seconds, "Z"
  std::string receipt_id;       // "receipt_id"
  Fields fields;                // "fields": null when the request had none
};

// All four keys, in this order; field members in ascending key order.
void WriteJson(base::JsonWriter& w, const Bundle& b);
std::string ToJson(const Bundle& b);

// Fails, first failure first, with ErrUserDenied without consent,
// ErrAuditReceiptRequired without a receipt id, ErrBundleExpired unless the
// expiry is set and strictly after the reference time.
base::Result<Bundle> Export(const ExportRequest& request);

// The redaction filter. Keys are lower-cased; a key on the deny-list or not
// on the approved list is dropped, at every depth; a map or list that ends
// up empty is dropped too. Never fails: what it does not know it drops.
Fields Redact(const Fields& fields);
Fields redactMap(const Fields& input);

}  // namespace parvel::diagnostics

#endif  // PARVEL_INTERNAL_DIAGNOSTICS_DIAGNOSTICS_H_
