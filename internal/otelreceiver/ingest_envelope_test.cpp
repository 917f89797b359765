/*
 * Tests IngestScope's limits, the strict reading of an identity, and the envelope's exact bytes
 * and strict read-back. ReadEnvelope reads a stored payload the way the upload side does:
 * exact-key decoding, then strict reading of the whole envelope. The tests require both
 * MarshalEnvelope overloads to give identical bytes. Reading must refuse any text that strays from
 * the exact member set, for the envelope and its identity alike.
 */
#include "internal/otelreceiver/ingest_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/identity/enrollment.h"
#include "internal/otelreceiver/safe_validation.h"

namespace parvel::otelreceiver {
namespace {

// A lower-case UUID, the form a device id takes when stored; Valid also accepts it in upper case.
constexpr char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(IngestScopeTest, Valid) {
  // "é" is two bytes, so this string has 50 code points in 51 bytes and shows that the limit
  // counts characters.
  const std::string fifty_wide = std::string(49, 'o') + "\xc3\xa9";  // 50 characters, 51 bytes
  struct Case {
    const char* name;
    IngestScope scope;
    bool valid;
  };
  // Each limit is tried at its maximum and one past it, along with empty text, invalid UTF-8, and
  // device ids that lack dashes or carry a trailing blank.
  const Case cases[] = {
      {"plain", {"org_1", "auth0|u1", kDevice}, true},
      {"upper-case device", {"org_1", "u", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, true},
      {"50 characters, more bytes", {fifty_wide, "u", kDevice}, true},
      {"empty organization", {"", "u", kDevice}, false},
      {"51 characters", {std::string(51, 'o'), "u", kDevice}, false},
      {"255-character member", {"o", std::string(255, 'm'), kDevice}, true},
      {"256-character member", {"o", std::string(256, 'm'), kDevice}, false},
      {"empty member", {"o", "", kDevice}, false},
      {"member not UTF-8", {"o", "\xff", kDevice}, false},
      {"device without dashes", {"o", "u", "0f8fad5bd9cb469fa16570867728950e"}, false},
      {"device with a blank", {"o", "u", std::string(kDevice) + " "}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.scope.Valid(), c.valid) << c.name;
}

TEST(IngestScopeTest, StrictReading) {
  auto read = UnmarshalJSON(
      R"( {"org_id":"org_1","member_id":"auth0|u\u00e9","device_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"} )");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->OrgID, "org_1");
  EXPECT_EQ(read->MemberID, "auth0|u\xc3\xa9");
  // Reading keeps the letter case and applies no Valid.
  EXPECT_EQ(read->DeviceID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // Empty names and a device id of "x" still read: reading checks only shape, so a caller must
  // call Valid itself.
  auto unchecked = UnmarshalJSON(R"({"org_id":"","member_id":"","device_id":"x"})");
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->Valid());

  // Each text strays from the valid shape in one way. The faults are a missing key, an extra key,
  // a null, a name in capitals, a second name differing only in case, a trailing value or text, a
  // lone surrogate escape, raw invalid UTF-8, a number, an array, and empty input.
  const char* refused[] = {
      R"({"org_id":"o","member_id":"u"})",
      R"({"org_id":"o","member_id":"u","device_id":"d","extra":1})",
      R"({"org_id":"o","member_id":"u","device_id":null})",
      R"({"ORG_ID":"o","member_id":"u","device_id":"d"})",
      R"({"org_id":"o","Org_Id":"p","member_id":"u","device_id":"d"})",
      R"({"org_id":"o","member_id":"u","device_id":"d"} {})",
      R"({"org_id":"o","member_id":"u","device_id":"d"}x)",
      R"({"org_id":"\ud800","member_id":"u","device_id":"d"})",
      "{\"org_id\":\"\xff\",\"member_id\":\"u\",\"device_id\":\"d\"}",
      R"({"org_id":1,"member_id":"u","device_id":"d"})",
      R"(["o","u","d"])",
      "",
  };
  for (const char* text : refused) {
    auto r = UnmarshalJSON(text);
    ASSERT_FALSE(r) << text;
    // Every refusal carries the same error with the same text, whatever the input's fault.
    EXPECT_TRUE(base::Is(r.error(), ErrRawOTLPInvalid)) << text;
    EXPECT_EQ(r.error().Text(), "raw OTLP payload is invalid");
  }
}

// What the upload side does with a stored payload.
base::Result<rawOTLPEnvelope> ReadEnvelope(std::string_view bytes) {
  // The keys of all six envelope members, so an envelope with any other member set fails at
  // decoding.
  static constexpr auto kKeys = rawOTLPEnvelope::JsonMembers().Keys();
  PARVEL_ASSIGN_OR_RETURN(auto doc, identity::DecodeExactJSON(bytes, kKeys));
  rawOTLPEnvelope envelope;
  // The identity member is read through ExactIngestScopeForm, so it too falls under the
  // exact-member rule.
  PARVEL_RETURN_IF_ERROR(base::ReadStrictJson(doc, envelope));
  return envelope;
}

TEST(IngestEnvelopeTest, ExactBytesAndTheStrictReadBack) {
  rawOTLPEnvelope envelope;
  envelope.BatchID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  envelope.Identity = {"org_<1>", "auth0|u", kDevice};
  envelope.Signal = "logs";
  envelope.PayloadBase64 = "CgA=";
  const std::string bytes = MarshalEnvelope(envelope);
  // The same bytes when the payload is encoded into the document.
  rawOTLPEnvelope head = envelope;
  head.PayloadBase64.clear();
  // These two bytes encode to "CgA=", so the splicing overload must reproduce the whole stored
  // document byte for byte.
  EXPECT_EQ(MarshalEnvelope(head, std::string("\x0a\x00", 2)), bytes);
  // Lengths 0 to 4 cover every padding case. One byte encodes with two "=", two bytes with one,
  // three with none, and four again with two.
  for (const std::string payload : {"", "a", "ab", "abc", "\xff\xfe\xfd\xfc"}) {
    head.PayloadBase64 = base::Base64Encode(payload);
    const std::string whole = MarshalEnvelope(head);
    EXPECT_EQ(MarshalEnvelope(head, payload), whole) << payload;
  }
  // Members appear in table order with no whitespace, and the device id is written exactly as
  // given.
  EXPECT_EQ(bytes, R"({"schema_version":2,"batch_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
                   R"("identity":{"org_id":"org_\u003c1\u003e","member_id":"auth0|u",)"
                   R"("device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"},"signal":"logs",)"
                   R"("content_type":"application/x-protobuf","payload_base64":"CgA="})");

  auto back = ReadEnvelope(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->SchemaVersion, 2u);
  EXPECT_EQ(back->BatchID, envelope.BatchID);
  EXPECT_EQ(back->Identity.OrgID, "org_<1>");
  EXPECT_EQ(back->Identity.DeviceID, kDevice);
  EXPECT_EQ(back->ContentType, "application/x-protobuf");
  EXPECT_EQ(back->PayloadBase64, "CgA=");

  // One valid identity shared by the refused envelopes, so each envelope differs from a good one
  // only where it means to.
  const std::string identity = R"("identity":{"org_id":"o","member_id":"u","device_id":"d"})";
  const std::string refused[] = {
      // A seventh member, a null member, a second name in other letter case,
      // a second value.
      R"({"schema_version":2,"batch_id":"b",)" + identity +
          R"(,"signal":"logs","content_type":"c","payload_base64":"p","x":1})",
      R"({"schema_version":2,"batch_id":null,)" + identity +
          R"(,"signal":"logs","content_type":"c","payload_base64":"p"})",
      R"({"schema_version":2,"SCHEMA_VERSION":1,"batch_id":"b",)" + identity +
          R"(,"signal":"logs","content_type":"c","payload_base64":"p"})",
      R"({"schema_version":2,"batch_id":"b",)" + identity +
          R"(,"signal":"logs","content_type":"c","payload_base64":"p"} 1)",
      // The identity under the exact-member rule.
      R"({"schema_version":2,"batch_id":"b","identity":{"org_id":"o","member_id":"u"},)"
      R"("signal":"logs","content_type":"c","payload_base64":"p"})",
      R"({"schema_version":2,"batch_id":"b","identity":{"org_id":"o","member_id":"u",)"
      R"("Device_ID":"d"},"signal":"logs","content_type":"c","payload_base64":"p"})",
  };
  // ReadEnvelope must fail for each text, whichever stage refuses it.
  for (const std::string& text : refused) EXPECT_FALSE(ReadEnvelope(text)) << text;
}

}  // namespace
}  // namespace parvel::otelreceiver
