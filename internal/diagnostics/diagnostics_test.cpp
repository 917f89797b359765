/*
 * Checks the redaction filter against a table of JSON inputs and expected outputs, then checks
 * Export's consent, receipt and expiry rules and the JSON of the bundle it returns. At turns RFC
 * 3339 text into a time and Json turns a Fields value into compact JSON text for comparison.
 */
#include "internal/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/base/json_value_write.h"

namespace parvel::diagnostics {
namespace {

// Dereferences the parse result without checking, so every literal passed here must parse.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

// Absent fields print as "null", matching how WriteJson writes them.
std::string Json(const Fields& f) {
  if (!f) return "null";
  base::JsonWriter w;
  base::WriteJsonObject(w, *f);
  return std::move(w).Take();
}

TEST(DiagnosticsRedact, Table) {
  struct Case {
    std::string in, want;
  };
  // Each case shows one rule: mixed-case keys are lowered, unapproved and denied keys go, emptied
  // maps and lists vanish, nested lists are dropped, and list scalars pass through unchanged even
  // at the top of the unsigned 64-bit range.
  const Case cases[] = {
      {R"({"State":"ready","prompt":"x","cwd":"/tmp","custom":1})", R"({"state":"ready"})"},
      {R"({"sync":{"pending":3,"token":"t"}})", R"({"sync":{"pending":3}})"},
      {R"({"sync":{"token":"t"}})", "{}"},
      {R"({"connectors":[{"connector_id":"codex","path":"/x"},[1,2],null,"a"]})",
       R"({"connectors":[{"connector_id":"codex"},null,"a"]})"},
      {R"({"connectors":[{"path":"/x"},[1]]})", "{}"},
      {R"({"aggregate_samples":[1.5,-2,18446744073709551615,true]})",
       R"({"aggregate_samples":[1.5,-2,18446744073709551615,true]})"},
      {R"({"error":{"code":"E","recovery":"retry"},"home":"/root","api_key":"k","username":"u"})",
       R"({"error":{"recovery":"retry"}})"},
      {R"({"device_authorization":{"last_confirmed_at":"t","user_display_name":"Ann"}})",
       R"({"device_authorization":{"last_confirmed_at":"t"}})"},
      {R"({"policy":{"policy_id":"p","payload":{"x":1}},"status":null})",
       R"({"policy":{"policy_id":"p"},"status":null})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // as_object throws for JSON that is not an object; every input here is one.
    Fields in = boost::json::parse(c.in).as_object();
    EXPECT_EQ(Json(Redact(in)), c.want);
  }
  EXPECT_FALSE(Redact(std::nullopt).has_value());
}

TEST(DiagnosticsExport, ConsentReceiptAndExpiry) {
  const base::Time now = At("2026-05-01T12:00:00Z");
  // The expiry 14:30:00.25+02:00 is 12:30:00.25Z, half an hour after now; the expected JSON shows
  // it in UTC with the fraction dropped.
  ExportRequest ok{true, At("2026-05-01T14:30:00.25+02:00"), now, "receipt-1", std::nullopt};

  auto bundle = Export(ok);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(ToJson(*bundle),
            R"({"schema_version":1,"expires_at":"2026-05-01T12:30:00Z","receipt_id":"receipt-1","fields":null})");

  struct Case {
    ExportRequest req;
    base::Error want;
  };
  // Copies the passing request and changes the given fields, so each case fails for the named
  // reason alone.
  auto with = [&](auto change) {
    ExportRequest r = ok;
    change(r);
    return r;
  };
  // The second case breaks all three rules and expects only the first failure; expires_at equal to
  // now must fail because the check is strict; the last case has a zero now, so the real clock is
  // the reference and a 2020 expiry is past.
  const Case cases[] = {
      {with([](auto& r) { r.confirmed = false; }), ErrUserDenied},
      {with([](auto& r) { r.confirmed = false, r.receipt_id.clear(), r.expires_at = {}; }), ErrUserDenied},
      {with([](auto& r) { r.receipt_id.clear(); }), ErrAuditReceiptRequired},
      {with([&](auto& r) { r.expires_at = now; }), ErrBundleExpired},
      {with([](auto& r) { r.expires_at = {}; }), ErrBundleExpired},
      {with([](auto& r) { r.now = {}, r.expires_at = At("2020-01-01T00:00:00Z"); }), ErrBundleExpired},
  };
  for (const auto& c : cases) {
    auto got = Export(c.req);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
  }
}

TEST(DiagnosticsExport, FieldsAreRedactedAndSorted) {
  // A zero now makes Export read the real clock; the 2099 expiry stays in the future.
  ExportRequest req{true, At("2099-01-01T00:00:00Z"), {}, "r",
                    boost::json::parse(R"({"version":"1.0.5","state":"running","secret":"s"})").as_object()};
  auto bundle = Export(req);
  ASSERT_TRUE(bundle);
  // The secret is dropped and the remaining fields come out sorted, state before version, though
  // the input listed version first.
  EXPECT_EQ(ToJson(*bundle),
            R"({"schema_version":1,"expires_at":"2099-01-01T00:00:00Z","receipt_id":"r",)"
            R"("fields":{"state":"running","version":"1.0.5"}})");
}

}  // namespace
}  // namespace parvel::diagnostics
