// The records that cross the service boundary on the app's side, and the
// update records that the app's shell, its update strip and its updater
// share.
//
// The envelope is read the way the app's peers expect: keys spelled exactly
// (another spelling is an unknown key), unknown keys ignored, required keys
// present and not null, null for an optional key the same as its absence,
// payloads in strict standard base64. Decoding failures are the JSON
// reader's own errors (base::ErrJSONMissingMember for a required key); the
// service client turns them into ServiceClientError values.
//
// Every record here is a plain value; nothing keeps state.
#ifndef PARVEL_APP_SERVICE_CLIENT_WIRE_RECORDS_H_
#define PARVEL_APP_SERVICE_CLIENT_WIRE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::app::service_client {

inline constexpr uint64_t kProtocolVersion = 1;

// A base64 payload that is not standard base64 text.
inline const base::Error ErrInvalidBase64("json: payload is not standard base64");

// Bytes written as standard base64 text and read back strictly (padding
// required, nothing ignored): a form for std::string members and for
// std::optional<std::string> members (null or absent: no bytes).
struct Base64Codec {
  static std::string Encode(std::string_view bytes);
  static base::Result<std::string> Decode(std::string_view text);
};
using Base64Bytes = base::TextForm<Base64Codec>;
inline constexpr Base64Bytes kBase64Bytes{};

struct ServiceRequest {
  uint64_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string operation;  // dotted, e.g. "updates.check"
  std::string payload;    // the JSON bytes of the operation's own request

  bool operator==(const ServiceRequest&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("protocol_version", &ServiceRequest::protocol_version, base::kRequired),
        Member("request_id", &ServiceRequest::request_id, base::kRequired),
        Member("operation", &ServiceRequest::operation, base::kRequired),
        Member("payload", &ServiceRequest::payload, kBase64Bytes, base::kRequired));
  }
};

// A service's refusal or failure of an operation.
struct ServiceError {
  std::string code;
  std::string recovery;

  bool operator==(const ServiceError&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("code", &ServiceError::code, base::kRequired),
                             Member("recovery", &ServiceError::recovery, base::kRequired));
  }
};

struct ServiceResponse {
  uint64_t protocol_version = 0;
  std::string request_id;
  std::string service_version;         // "agent_version"
  std::optional<std::string> payload;  // absent: no payload
  std::optional<ServiceError> error;   // present: the operation was refused or failed

  bool operator==(const ServiceResponse&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("protocol_version", &ServiceResponse::protocol_version, base::kRequired),
        Member("request_id", &ServiceResponse::request_id, base::kRequired),
        Member("agent_version", &ServiceResponse::service_version, base::kRequired),
        Member("payload", &ServiceResponse::payload, kBase64Bytes, base::kOmitEmpty),
        Member("error", &ServiceResponse::error, base::kOmitEmpty));
  }
};

// Compact JSON of a request or response, in member-table order.
std::string EncodeServiceRequest(const ServiceRequest& request);
std::string EncodeServiceResponse(const ServiceResponse& response);
// One JSON object by the rules of the file comment.
base::Result<ServiceRequest> DecodeServiceRequest(std::string_view bytes);
base::Result<ServiceResponse> DecodeServiceResponse(std::string_view bytes);

// The failures of a service call, in case order.
class ServiceClientError {
 public:
  enum class Case { kTransport, kTyped, kInterrupted, kInvalidated, kIncompatibleVersion };

  // The bridge reported an error: its numeric code (2, 3 or 4) and text.
  static ServiceClientError Transport(int code, std::string detail);
  // A valid reply of this very request that carries the service's error.
  static ServiceClientError Typed(ServiceError error);
  // The bridge finished with neither reply bytes nor an error.
  static ServiceClientError Interrupted();
  // Declared for callers; the client never raises it.
  static ServiceClientError Invalidated();
  // Not a reply of this request in protocol version 1, or an update-check
  // answer that breaks its rules; also raised for a refused recovery
  // operation.
  static ServiceClientError IncompatibleVersion();

  Case Kind() const { return case_; }
  int Code() const { return code_; }                         // kTransport
  const std::string& Detail() const { return detail_; }      // kTransport
  const ServiceError& TypedError() const { return error_; }  // kTyped
  // A line for logs and the test driver, e.g. "transport 3: Timed out ...".
  std::string Text() const;

  // Equal case by case, with equal payloads.
  bool operator==(const ServiceClientError&) const = default;

 private:
  explicit ServiceClientError(Case c) : case_(c) {}
  Case case_;
  int code_ = 0;
  std::string detail_;
  ServiceError error_;
};

// What an operation that decodes its reply fails with: the client's own
// failure, or the JSON reader's error from the reply's payload.
using ServiceOperationError = std::variant<ServiceClientError, base::Error>;

// The payload of the "application.uninstall.prepare" reply.
struct ServiceUninstallPreparation {
  bool administrator_cleanup_required = false;

  bool operator==(const ServiceUninstallPreparation&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("administrator_cleanup_required",
                                    &ServiceUninstallPreparation::administrator_cleanup_required,
                                    base::kRequired));
  }
};
base::Result<ServiceUninstallPreparation> DecodeServiceUninstallPreparation(
    std::string_view payload);

// The release-download base address: one HTTPS folder of the release host,
// ending in "/", the same for every channel and for the update check. It
// follows the test origin of release_feed.h; an invalid test origin is
// updates::ErrInvalidTestOrigin.
base::Result<std::string> ReleaseDownloadBase();

enum class InAppUpdateChannel { kDev, kUat, kProd };

// "dev", "uat", "prod"; any other text is no channel.
std::optional<InAppUpdateChannel> InAppUpdateChannelFromText(std::string_view text);
std::string_view ChannelText(InAppUpdateChannel channel);
// <base><channel>-updates/appcast.xml
base::Result<std::string> Feed(InAppUpdateChannel channel);
// <base><channel>-v<version>/Parvel-<version>-<arch>.dmg, arch being this
// build's processor in the release naming.
base::Result<std::string> DmgURL(InAppUpdateChannel channel, std::string_view version);

// A verified description of an in-app update's disk image; only Make can
// build one.
class InAppUpdateAsset {
 public:
  // Nothing unless, in this order: version is three dot-separated decimal
  // numbers; url is exactly DmgURL(channel, version); 1 <= size <= 512 MiB;
  // signature is standard base64 of exactly 64 bytes (kept decoded).
  static std::optional<InAppUpdateAsset> Make(InAppUpdateChannel channel, std::string version,
                                              std::string url, int64_t size,
                                              std::string_view signature);

  InAppUpdateChannel Channel() const { return channel_; }
  const std::string& Version() const { return version_; }
  const std::string& URL() const { return url_; }
  int64_t Size() const { return size_; }
  const std::string& Signature() const { return signature_; }  // 64 bytes

  bool operator==(const InAppUpdateAsset&) const = default;

 private:
  InAppUpdateAsset(InAppUpdateChannel channel, std::string version, std::string url, int64_t size,
                   std::string signature)
      : channel_(channel),
        version_(std::move(version)),
        url_(std::move(url)),
        size_(size),
        signature_(std::move(signature)) {}

  InAppUpdateChannel channel_;
  std::string version_;
  std::string url_;
  int64_t size_;
  std::string signature_;
};

// The decoded answer of "updates.check", in case order.
struct UpdateAvailable {
  std::string version;
  std::string download_url;
  bool operator==(const UpdateAvailable&) const = default;
};
struct InAppUpdateAvailable {
  InAppUpdateAsset asset;
  bool operator==(const InAppUpdateAvailable&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct NoCompatibleRelease {
  bool operator==(const NoCompatibleRelease&) const = default;
};
using ServiceUpdateCheckResult =
    std::variant<UpdateAvailable, InAppUpdateAvailable, UpToDate, NoCompatibleRelease>;

// Decodes the update-check payload: the JSON reader's errors as they are,
// ServiceClientError::IncompatibleVersion for an answer that breaks the
// rules (unknown state, empty version, an address outside the release
// folder or with a query or fragment, an in-app asset Make refuses).
//
// The release-folder test looks at the address's text, so the address is
// first refused when its path holds a dot segment ("." or "..", also
// percent-encoded) or an escaped "/": either would let a download that
// starts with the folder's text leave it once the address is normalised.
std::expected<ServiceUpdateCheckResult, ServiceOperationError> DecodeServiceUpdateCheckResult(
    std::string_view payload);

}  // namespace parvel::app::service_client

#endif  // PARVEL_APP_SERVICE_CLIENT_WIRE_RECORDS_H_
