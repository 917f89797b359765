/*
 * Exercises the envelope codec at its edges. A table-driven test feeds hand-built request texts to
 * DecodeRequest and expects success or a specific sentinel. Other tests check that a request
 * encodes every key and round-trips, that response encoding omits empty keys, and that encoding
 * refuses invalid records.
 */
#include "internal/nativeipc/envelope.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace parvel::nativeipc {
namespace {

// "é" is two UTF-8 bytes and one character.
std::string Chars(size_t n) {
  // Each "é" adds two bytes, so an id of n characters is 2n bytes. At n = 128 the id passes the
  // byte shortcut's limit and must be counted.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// version is spliced in raw, so it can be a string, negative or fractional. extra is appended
// after the payload, just before the closing brace.
std::string RequestText(std::string_view id, std::string_view payload_b64,
                        std::string_view version = "1", std::string_view extra = "") {
  return std::string(R"({"protocol_version":)") + std::string(version) + R"(,"request_id":")" +
         std::string(id) + R"(","operation":"status.get","payload":")" + std::string(payload_b64) +
         "\"" + std::string(extra) + "}";
}

TEST(EnvelopeTest, DecodeRequestStrictly) {
  // Both 65536 and 65537 bytes encode to 87384 base64 characters, exactly
  // kMaxEncodedPayloadLength. The over case therefore passes the text check and fails after
  // decoding as ErrInvalidPayload, not ErrPayloadTooLarge.
  const std::string max_payload = base::Base64Encode(std::string(kMaxPayloadBytes, 'x'));
  const std::string over_payload = base::Base64Encode(std::string(kMaxPayloadBytes + 1, 'x'));
  struct Case {
    std::string name;
    std::string text;
    const base::Error* want;  // nullptr: decodes
  };
  // "key in other case" has no payload key and still decodes, because a missing payload reads as
  // empty. "payload text too long" is 87385 characters and is refused before decoding.
  const Case cases[] = {
      {"valid", RequestText("r1", "e30="), nullptr},
      {"trailing white space", RequestText("r1", "") + " \n", nullptr},
      {"version 2", RequestText("r1", "", "2"), &ErrIncompatibleVersion},
      {"version missing",
       R"({"request_id":"r1","operation":"status.get","payload":""})", &ErrIncompatibleVersion},
      {"version negative", RequestText("r1", "", "-1"), &ErrInvalidRequest},
      {"version fractional", RequestText("r1", "", "1.5"), &ErrInvalidRequest},
      {"version string", RequestText("r1", "", "\"1\""), &ErrInvalidRequest},
      {"unknown key", RequestText("r1", "", "1", R"(,"trace":"x")"), &ErrInvalidRequest},
      {"key in other case", R"({"Protocol_Version":1,"REQUEST_ID":"r1","operation":"status.get"})",
       nullptr},
      {"second object", RequestText("r1", "") + "{}", &ErrInvalidRequest},
      {"trailing text", RequestText("r1", "") + "x", &ErrInvalidRequest},
      {"not an object", "[]", &ErrInvalidRequest},
      {"empty input", "", &ErrInvalidRequest},
      {"id empty", RequestText("", ""), &ErrInvalidRequest},
      {"id 1 char", RequestText("a", ""), nullptr},
      {"id 128 chars", RequestText(Chars(128), ""), nullptr},
      {"id 129 chars", RequestText(Chars(129), ""), &ErrInvalidRequest},
      {"payload 65536 bytes", RequestText("r1", max_payload), nullptr},
      {"payload 65537 bytes", RequestText("r1", over_payload), &ErrInvalidPayload},
      {"payload text too long", RequestText("r1", std::string(kMaxEncodedPayloadLength + 1, 'A')),
       &ErrPayloadTooLarge},
      {"bad base64 symbol", RequestText("r1", "e30*"), &ErrInvalidPayload},
      {"unpadded base64", RequestText("r1", "e30"), &ErrInvalidPayload},
      {"url-safe base64", RequestText("r1", "-_-_"), &ErrInvalidPayload},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequest(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      // ASSERT stops the test at an unexpected success, so error() is never read from a value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().Text();
    }
  }
  // Decoding also checks the decoded bytes, not only success.
  auto r = DecodeRequest(RequestText("r1", "e30="));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "{}");
  EXPECT_EQ(r->operation, "status.get");
}

TEST(EnvelopeTest, EncodeRequestWritesEveryKey) {
  Request r{1, "r1", "status.get", ""};
  // Even an empty payload is written, as "payload":"".
  EXPECT_EQ(*EncodeRequest(r),
            R"({"protocol_version":1,"request_id":"r1","operation":"status.get","payload":""})");
  r.payload = "{}";
  auto text = EncodeRequest(r);
  ASSERT_TRUE(text);
  auto back = DecodeRequest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "{}");
  // An empty operation fails Validate, so no text is produced.
  r.operation = "";
  EXPECT_TRUE(base::Is(EncodeRequest(r).error(), ErrInvalidRequest));
}

TEST(EnvelopeTest, ResponseRoundTripAndOmissions) {
  Response ok{1, "r1", "", "", std::nullopt};
  // An empty service_version, an empty payload and no error leave only two keys.
  EXPECT_EQ(*EncodeResponse(ok), R"({"protocol_version":1,"request_id":"r1"})");
  auto bare = DecodeResponse(R"({"protocol_version":1,"request_id":"r1"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload, "");
  EXPECT_EQ(bare->service_version, "");
  EXPECT_FALSE(bare->error);

  Response failed{1, "r1", "0.0.67", "", Error{"revoked", "pair_again"}};
  auto text = EncodeResponse(failed);
  ASSERT_TRUE(text);
  // The payload is omitted because it is empty, and the error object is written in full.
  EXPECT_EQ(*text, R"({"protocol_version":1,"request_id":"r1","agent_version":"0.0.67",)"
                   R"("error":{"code":"revoked","recovery":"pair_again"}})");
  auto back = DecodeResponse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, failed.error);

  Response full{1, "r1", "0.0.67", R"({"a":1})", std::nullopt};
  back = DecodeResponse(*EncodeResponse(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, full.payload);

  // Unknown keys are refused inside "error" too.
  EXPECT_TRUE(base::Is(
      DecodeResponse(R"({"protocol_version":1,"request_id":"r1","error":{"code":"x","recovery":"y","z":1}})")
          .error(),
      ErrInvalidResponse));
  // An empty code fails the 1-character minimum.
  Response no_code{1, "r1", "", "", Error{"", "retry"}};
  EXPECT_TRUE(base::Is(EncodeResponse(no_code).error(), ErrInvalidResponse));
  // One byte over kMaxPayloadBytes is caught by Validate before any base64 encoding.
  Response big{1, "r1", "", std::string(kMaxPayloadBytes + 1, 'x'), std::nullopt};
  EXPECT_TRUE(base::Is(EncodeResponse(big).error(), ErrPayloadTooLarge));
}

}  // namespace
}  // namespace parvel::nativeipc
