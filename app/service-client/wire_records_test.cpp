/*
 * Checks the wire records against exact JSON text and fixed address strings. The request envelope
 * is checked by encoding and round trip, and the reply envelope by a table of accepted and refused
 * texts. Channel addresses are checked with and without the test origin, and the update-check
 * answer by one table whose cases each expect a result, IncompatibleVersion or a JSON reader
 * error. The fixture clears PARVEL_RELEASE_TEST_ORIGIN around every test, so each address starts
 * from the default release base unless a test sets the variable itself.
 */
#include "app/service-client/wire_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/updates/release_feed.h"

namespace parvel::app::service_client {
namespace {

// The default release download base. Every expected address below is built from it, so it has to
// match what ReleaseDownloadBase returns while no test origin is set.
const std::string kBase =
    "https://github.com/parvel-app/parvel-desktop-releases/releases/download/";
// The processor name in release naming, which DmgURL puts after the version, e.g. "Parvel-1.2.3-"
// + kArch + ".dmg".
const std::string kArch(updates::kPlatformArch);

class WireRecordsTest : public ::testing::Test {
 protected:
  // Cleared before and after each test so that the origin set in ChannelAddresses cannot change
  // the addresses that another test expects.
  void SetUp() override { ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN"); }
  void TearDown() override { ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN"); }
};

TEST_F(WireRecordsTest, RequestEnvelopeBothWays) {
  // The payload holds the bytes "{}" and goes out as the base64 text "e30=", as the expected line
  // shows.
  const ServiceRequest request{1, "A1B2", "status.get", "{}"};
  const std::string text = EncodeServiceRequest(request);
  EXPECT_EQ(
      text,
      R"({"protocol_version":1,"request_id":"A1B2","operation":"status.get","payload":"e30="})");
  EXPECT_EQ(DecodeServiceRequest(text), request);
  // The first text has no payload and the second has no protocol_version. Every request key is
  // kRequired, so both must fail with ErrJSONMissingMember.
  for (const char* missing : {R"({"protocol_version":1,"request_id":"A","operation":"o"})",
                              R"({"request_id":"A","operation":"o","payload":""})"}) {
    auto r = DecodeServiceRequest(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(base::Is(r.error(), base::ErrJSONMissingMember)) << missing;
  }

  // With payload and error absent, kOmitEmpty leaves both keys out. The service_version field is
  // written under the key "agent_version".
  ServiceResponse response{1, "A", "1.0.5", std::nullopt, std::nullopt};
  EXPECT_EQ(EncodeServiceResponse(response),
            R"({"protocol_version":1,"request_id":"A","agent_version":"1.0.5"})");
  // An empty string is still a present optional, so "payload":"" is written. kOmitEmpty drops only
  // an absent value, not empty bytes.
  response.payload = "";
  response.error = ServiceError{"revoked", "pair_again"};
  EXPECT_EQ(EncodeServiceResponse(response),
            R"({"protocol_version":1,"request_id":"A","agent_version":"1.0.5","payload":"",)"
            R"("error":{"code":"revoked","recovery":"pair_again"}})");
  // The round trip also brings back the nested ServiceError and the empty payload unchanged.
  EXPECT_EQ(DecodeServiceResponse(EncodeServiceResponse(response)), response);
}

// How a reply envelope reads: exact keys, unknown ones ignored, required
// ones present and not null, null optional keys absent, strict base64.
TEST_F(WireRecordsTest, ResponseDecoding) {
  // The head has no closing brace: each case appends its own members and "}", and the bare head on
  // its own is one of the refused texts.
  const std::string head = R"({"protocol_version":1,"request_id":"A","agent_version":"1.0.5")";
  struct Case {
    std::string text;
    std::optional<ServiceResponse> want;  // nullopt: refused
  };
  const ServiceResponse bare{1, "A", "1.0.5", std::nullopt, std::nullopt};
  // Builds an expected reply from the bare one, with only payload and error changed.
  auto with = [&](std::optional<std::string> payload, std::optional<ServiceError> error) {
    ServiceResponse r = bare;
    r.payload = std::move(payload);
    r.error = std::move(error);
    return r;
  };
  // Accepted texts include unknown keys at both levels, nulls for optional keys, and protocol
  // version 2 with an empty agent_version; the envelope decoder does not compare the version with
  // kProtocolVersion. Refused texts include a missing or null required key, a key with other
  // capitals, a negative, text or fractional version, and base64 that lacks padding, holds a space
  // or newline, or has non-zero unused bits. Also refused are text after the object, a truncated
  // object, null, an array and empty input.
  const Case cases[] = {
      {head + "}", bare},
      {head + R"(,"payload":"eyJvayI6dHJ1ZX0=","surprise":[1]})", with(R"({"ok":true})", {})},
      {head + R"(,"payload":null,"error":null})", bare},
      {head + R"(,"payload":""})", with("", {})},
      {head + R"(,"error":{"code":"c","recovery":"r","x":1}})", with({}, ServiceError{"c", "r"})},
      {R"({"protocol_version":2,"request_id":"B","agent_version":""})",
       ServiceResponse{2, "B", "", std::nullopt, std::nullopt}},
      // Refused.
      {R"({"protocol_version":1,"request_id":"A"})", std::nullopt},
      {R"({"protocol_version":1,"request_id":"A","agent_version":null})", std::nullopt},
      {R"({"protocol_version":1,"Request_ID":"A","agent_version":"1"})", std::nullopt},
      {R"({"protocol_version":-1,"request_id":"A","agent_version":"1"})", std::nullopt},
      {R"({"protocol_version":"1","request_id":"A","agent_version":"1"})", std::nullopt},
      {R"({"protocol_version":1.0,"request_id":"A","agent_version":"1"})", std::nullopt},
      {R"({"protocol_version":1,"request_id":7,"agent_version":"1"})", std::nullopt},
      {head + R"(,"payload":"e30"})", std::nullopt},
      {head + R"(,"payload":"e3 0="})", std::nullopt},
      {head + R"(,"payload":"e30=\n"})", std::nullopt},
      {head + R"(,"payload":"e31="})", std::nullopt},
      {head + R"(,"payload":{}})", std::nullopt},
      {head + R"(,"error":{"code":"c"}})", std::nullopt},
      {head + R"(,"error":"revoked"})", std::nullopt},
      {head + "}{}", std::nullopt},
      {head, std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  // A refused case only checks that decoding failed; which error it gives is checked for one case
  // after the loop.
  for (const auto& c : cases) {
    auto got = DecodeServiceResponse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // The missing-padding text fails with the codec's own ErrInvalidBase64 and not with some other
  // reader error.
  EXPECT_TRUE(
      base::Is(DecodeServiceResponse(head + R"(,"payload":"e30"})").error(), ErrInvalidBase64));

  // The uninstall payload's one key is required, so an empty object is refused.
  EXPECT_EQ(DecodeServiceUninstallPreparation(R"({"administrator_cleanup_required":true})"),
            ServiceUninstallPreparation{true});
  EXPECT_FALSE(DecodeServiceUninstallPreparation("{}"));
}

// Channel text is matched exactly, so "Prod" and the empty text name no channel.
TEST_F(WireRecordsTest, ChannelAddresses) {
  EXPECT_EQ(InAppUpdateChannelFromText("uat"), InAppUpdateChannel::kUat);
  EXPECT_FALSE(InAppUpdateChannelFromText("Prod"));
  EXPECT_FALSE(InAppUpdateChannelFromText(""));
  EXPECT_EQ(Feed(InAppUpdateChannel::kDev), kBase + "dev-updates/appcast.xml");
  EXPECT_EQ(DmgURL(InAppUpdateChannel::kProd, "1.2.3"),
            kBase + "prod-v1.2.3/Parvel-1.2.3-" + kArch + ".dmg");

  ::setenv("PARVEL_RELEASE_TEST_ORIGIN", "http://127.0.0.1:8080", 1);
  // With a test origin set, only the scheme, host and port change; the path after the origin stays
  // the same as in kBase.
  EXPECT_EQ(Feed(InAppUpdateChannel::kUat),
            "http://127.0.0.1:8080/parvel-app/parvel-desktop-releases/releases/download/"
            "uat-updates/appcast.xml");
  ::setenv("PARVEL_RELEASE_TEST_ORIGIN", "http://example.com:8080", 1);
  // The "example.com" origin is refused, and Feed passes ErrInvalidTestOrigin on as it is.
  EXPECT_TRUE(base::Is(Feed(InAppUpdateChannel::kUat).error(), updates::ErrInvalidTestOrigin));
  // Make needs the address to equal DmgURL(channel, version). With the origin refused, DmgURL
  // fails, so even the default address cannot match.
  EXPECT_FALSE(InAppUpdateAsset::Make(InAppUpdateChannel::kUat, "1.2.3",
                                      kBase + "uat-v1.2.3/Parvel-1.2.3-" + kArch + ".dmg", 10,
                                      base::Base64Encode(std::string(64, 's'))));
}

// The update check's answer, every rule in one table.
TEST_F(WireRecordsTest, UpdateCheckDecoding) {
  // Base64 text of 64 bytes of 's'. Make keeps the decoded bytes, which the check after the ASSERT
  // compares.
  const std::string signature = base::Base64Encode(std::string(64, 's'));
  const std::string dmg = kBase + "prod-v1.0.6/Parvel-1.0.6-" + kArch + ".dmg";
  // Builds an "update_available" payload. asset_rest adds members inside "asset" after
  // download_url, and rest adds top-level members after "asset", such as "environment".
  auto available = [&](const std::string& version, const std::string& url,
                       const std::string& asset_rest, const std::string& rest) {
    return R"({"state":"update_available","current_version":"1.0.5","latest_version":")" + version +
           R"(","asset":{"name":"x","download_url":")" + url + "\"" + asset_rest + "}" + rest + "}";
  };
  // A size and signature that Make accepts: 1000 is inside 1..512 MiB, and the signature decodes
  // to 64 bytes.
  const std::string full = R"(,"size":1000,"ed_signature":")" + signature + "\"";
  const std::string prod = R"(,"environment":"prod")";
  const auto asset =
      InAppUpdateAsset::Make(InAppUpdateChannel::kProd, "1.0.6", dmg, 1000, signature);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->Signature(), std::string(64, 's'));

  // The three outcomes the decoder can give: a decoded answer,
  // ServiceClientError::IncompatibleVersion, or the JSON reader's base::Error.
  enum class Want { kResult, kIncompatible, kJSONError };
  struct Case {
    std::string name;
    std::string payload;
    Want want;
    // Read only for kResult cases; the others leave it at UpToDate.
    ServiceUpdateCheckResult result = UpToDate{};
  };
  // A four-part version. Make refuses it, so it can only come back as a plain UpdateAvailable.
  const std::string dmg4 = kBase + "prod-v1.0.6.1/Parvel-1.0.6.1-" + kArch + ".dmg";
  // An in-app update needs a known environment plus a size, a signature and an address that Make
  // accepts. Without an environment, or with a null or unknown one, or without size or signature,
  // or for an address that is not the channel's disk image, the answer is a plain UpdateAvailable.
  // When the environment names a channel and Make refuses the asset, the answer is incompatible:
  // the dev-channel case fails because its prod address is not DmgURL(kDev, ...). A query is
  // refused even when empty ("?"). An address that does not parse is a JSON error, not an
  // incompatible answer.
  const Case cases[] = {
      {"up to date, nothing else read", R"({"state":"up_to_date","latest_version":5})",
       Want::kResult, UpToDate{}},
      {"no compatible release", R"({"state":"no_compatible_release","asset":"x"})", Want::kResult,
       NoCompatibleRelease{}},
      {"in-app update", available("1.0.6", dmg, full, prod), Want::kResult,
       InAppUpdateAvailable{*asset}},
      {"no environment", available("1.0.6", dmg, full, ""), Want::kResult,
       UpdateAvailable{"1.0.6", dmg}},
      {"environment null", available("1.0.6", dmg, full, R"(,"environment":null)"), Want::kResult,
       UpdateAvailable{"1.0.6", dmg}},
      {"unknown environment", available("1.0.6", dmg, full, R"(,"environment":"staging")"),
       Want::kResult, UpdateAvailable{"1.0.6", dmg}},
      {"no size", available("1.0.6", dmg, R"(,"ed_signature":")" + signature + "\"", prod),
       Want::kResult, UpdateAvailable{"1.0.6", dmg}},
      {"no signature", available("1.0.6", dmg, R"(,"size":1000)", prod), Want::kResult,
       UpdateAvailable{"1.0.6", dmg}},
      {"not a disk image", available("1.0.6", kBase + "prod-v1.0.6/Parvel-1.0.6.zip", full, prod),
       Want::kResult, UpdateAvailable{"1.0.6", kBase + "prod-v1.0.6/Parvel-1.0.6.zip"}},
      {"four-part version, no environment", available("1.0.6.1", dmg4, full, ""), Want::kResult,
       UpdateAvailable{"1.0.6.1", dmg4}},
      // Answers that break the rules.
      {"unknown state", R"({"state":"later"})", Want::kIncompatible},
      {"empty version", available("", dmg, full, prod), Want::kIncompatible},
      {"query", available("1.0.6", dmg + "?x=1", full, prod), Want::kIncompatible},
      {"empty query", available("1.0.6", dmg + "?", full, ""), Want::kIncompatible},
      {"fragment", available("1.0.6", dmg + "#x", full, prod), Want::kIncompatible},
      {"another host", available("1.0.6", "https://example.com/Parvel.dmg", full, ""),
       Want::kIncompatible},
      {"another repository",
       available("1.0.6", "https://github.com/other/repo/releases/download/x.dmg", full, ""),
       Want::kIncompatible},
      {"dot segments out of the folder",
       available("1.0.6", kBase + "../../../other/repo/releases/download/v1/x.dmg", full, ""),
       Want::kIncompatible},
      {"encoded dot segments", available("1.0.6", kBase + "%2e%2E/%2E./.%2e/other/x.dmg", full, ""),
       Want::kIncompatible},
      {"single dot segment", available("1.0.6", kBase + "./prod-v1.0.6/x.dmg", full, ""),
       Want::kIncompatible},
      {"escaped slash", available("1.0.6", kBase + "prod-v1.0.6%2F..%2Fx.dmg", full, ""),
       Want::kIncompatible},
      {"four-part version, prod", available("1.0.6.1", dmg4, full, prod), Want::kIncompatible},
      {"another channel's image", available("1.0.6", dmg, full, R"(,"environment":"dev")"),
       Want::kIncompatible},
      {"size 0", available("1.0.6", dmg, R"(,"size":0,"ed_signature":")" + signature + "\"", prod),
       Want::kIncompatible},
      {"size over 512 MiB",
       available("1.0.6", dmg, R"(,"size":536870913,"ed_signature":")" + signature + "\"", prod),
       Want::kIncompatible},
      {"63-byte signature",
       available("1.0.6", dmg,
                 R"(,"size":1,"ed_signature":")" + base::Base64Encode(std::string(63, 's')) + "\"",
                 prod),
       Want::kIncompatible},
      {"65-byte signature",
       available("1.0.6", dmg,
                 R"(,"size":1,"ed_signature":")" + base::Base64Encode(std::string(65, 's')) + "\"",
                 prod),
       Want::kIncompatible},
      {"signature not strict base64",
       available("1.0.6", dmg, R"(,"size":1,"ed_signature":" )" + signature + "\"", prod),
       Want::kIncompatible},
      // JSON errors, passed on as they are.
      {"no state", R"({"latest_version":"1.0.6"})", Want::kJSONError},
      {"state of the wrong type", R"({"state":1})", Want::kJSONError},
      {"not an object", R"(["up_to_date"])", Want::kJSONError},
      {"not JSON", "state=up_to_date", Want::kJSONError},
      {"no asset", R"({"state":"update_available","latest_version":"1.0.6"})", Want::kJSONError},
      {"no latest version",
       R"({"state":"update_available","asset":{"download_url":")" + dmg + "\"}}", Want::kJSONError},
      {"no address", R"({"state":"update_available","latest_version":"1.0.6","asset":{"url":"x"}})",
       Want::kJSONError},
      {"size as text", available("1.0.6", dmg, R"(,"size":"1")", prod), Want::kJSONError},
      {"address that is none", available("1.0.6", "not an address", full, prod), Want::kJSONError},
  };
  // Each case is checked only for the part of the answer that its Want names.
  for (const auto& c : cases) {
    auto got = DecodeServiceUpdateCheckResult(c.payload);
    switch (c.want) {
      case Want::kResult:
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.result) << c.name;
        break;
      case Want::kIncompatible:
        ASSERT_FALSE(got) << c.name;
        // If the error is a base::Error, Interrupted stands in for it, so the comparison fails
        // with the case name instead of std::get throwing bad_variant_access.
        EXPECT_EQ(std::get_if<ServiceClientError>(&got.error()) != nullptr
                      ? std::get<ServiceClientError>(got.error())
                      : ServiceClientError::Interrupted(),
                  ServiceClientError::IncompatibleVersion())
            << c.name;
        break;
      case Want::kJSONError:
        ASSERT_FALSE(got) << c.name;
        // Only the error's kind is checked; which reader error it is does not matter here.
        EXPECT_TRUE(std::holds_alternative<base::Error>(got.error())) << c.name;
        break;
    }
  }
}

}  // namespace
}  // namespace parvel::app::service_client
