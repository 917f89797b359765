// The workload calls of the device API: list an installation's workloads or
// select the active one, with the reply checked whole (no partial list).
#include <algorithm>
#include <set>

#include "internal/base/record.h"
#include "internal/base/strict_json.h"
#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;

// The request body, members in name order.
struct WorkloadsBody {
  std::string device_id;
  std::string installation_id;
  std::string workload_id;  // a selection only

  // The table order sets the JSON member order. kOmitEmpty drops workloadId when it is empty, so a
  // list request carries only deviceId and installationId.
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("deviceId", &WorkloadsBody::device_id),
                             Member("installationId", &WorkloadsBody::installation_id),
                             Member("workloadId", &WorkloadsBody::workload_id, base::kOmitEmpty));
  }
};

// Every refusal is the same ErrWorkloadResponse error; only the code differs, e.g.
// "workload_fields".
base::Error Refused(std::string_view code) {
  return WorkloadResponseError{std::string(code)}.ToError();
}

// The reply's shape: exactly the three members (null allowed here), each
// decoded strictly. workloads stays none when the reply holds null.
struct ReplyShape {
  std::optional<std::string> status;
  std::optional<std::string> active;
  std::optional<std::vector<Workload>> list;
};

// Every failure here, whether bad JSON, a non-object, a wrong member set, a wrong type or a bad
// entry, becomes "response_shape" in checkWorkloadsReply.
base::Result<ReplyShape> DecodeShape(std::string_view body) {
  PARVEL_ASSIGN_OR_RETURN(json::value doc, decodeStrictJSON(body));
  const json::object* o = doc.if_object();
  // Requiring size 3 as well as the three names rejects extra members. A reply that adds
  // "lastFailure" has 4 members and fails.
  if (o == nullptr || o->size() != 3 || !o->contains("status") ||
      !o->contains("activeWorkloadId") || !o->contains("workloads")) {
    return base::Fail(ErrWorkloadResponse);
  }
  ReplyShape shape;
  // Null leaves the optional empty, so null and a missing value look the same to the checks after
  // decoding.
  auto text = [](const json::value& v, std::optional<std::string>& out) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) return base::Fail(base::ErrJSONType);
    out = std::string(v.as_string());
    return base::Ok();
  };
  PARVEL_RETURN_IF_ERROR(text(o->at("status"), shape.status));
  PARVEL_RETURN_IF_ERROR(text(o->at("activeWorkloadId"), shape.active));
  const json::value& list = o->at("workloads");
  // A null list leaves shape.list empty. It is then refused as "response_status_or_list" rather
  // than as a shape error.
  if (!list.is_null()) {
    if (!list.is_array()) return base::Fail(base::ErrJSONType);
    shape.list.emplace();
    for (const json::value& entry : list.as_array()) {
      Workload w;
      // Strict decoding rejects an entry with an unknown member before any field rule is applied.
      PARVEL_RETURN_IF_ERROR(base::ReadStrictJson(entry, w));
      shape.list->push_back(std::move(w));
    }
  }
  return shape;
}

// The name is counted in code points, not bytes: 200 passes and 201 fails. Only an active build
// may be selectable.
bool ValidWorkload(const Workload& w) {
  const size_t name_chars = CodePointCount(w.Name);
  return Matches(uuidPattern(), w.ID) && name_chars >= 1 && name_chars <= 200 &&
         (w.Kind == "build" || w.Kind == "deployment") &&
         (w.Lifecycle == "active" || w.Lifecycle == "stopped") &&
         (!w.Selectable || (w.Kind == "build" && w.Lifecycle == "active"));
}

}  // namespace

base::Error WorkloadResponseError::ToError() const {
  return base::WrapText(ErrWorkloadResponse, std::string(ErrWorkloadResponse.Text()), Code);
}

base::Result<Workloads> PairingHTTPClient::Workloads(const base::Context& ctx,
                                                     const ActiveBinding& binding,
                                                     const base::SecretBytes& device_key,
                                                     std::string_view workload_id) {
  // An empty workload_id lists; any other value selects. A malformed id fails before a request is
  // sent.
  const bool select = !workload_id.empty();
  if (select && !Matches(uuidPattern(), workload_id)) return base::Fail(ErrDeviceRequest);
  // The identifiers as the binding stores them.
  const WorkloadsBody body{binding.DeviceID, binding.InstallationID, std::string(workload_id)};
  PARVEL_ASSIGN_OR_RETURN(std::string reply,
                          runtimeRequest(ctx, select ? kActiveWorkloadPath : kWorkloadsPath,
                                         base::ToJson(body), device_key, {}, binding));
  return checkWorkloadsReply(reply, workload_id);
}

// The checks run in order, and the first one that fails gives the refusal code.
base::Result<Workloads> checkWorkloadsReply(std::string_view reply, std::string_view workload_id) {
  const bool select = !workload_id.empty();
  auto shape = DecodeShape(reply);
  if (!shape) return base::Fail(Refused("response_shape"));
  // A null status is an empty optional, which equals neither text, so it is refused here. 1,000
  // entries pass and 1,001 fail.
  if ((shape->status != "ready" && shape->status != "selected") || !shape->list ||
      shape->list->size() > kMaxWorkloads) {
    return base::Fail(Refused("response_status_or_list"));
  }
  if (shape->active && !Matches(uuidPattern(), *shape->active)) {
    return base::Fail(Refused("active_workload_id"));
  }
  // The views point into the list's IDs, which stay put because the list is not changed during the
  // loop.
  std::set<std::string_view> seen;
  for (const Workload& item : *shape->list) {
    if (!ValidWorkload(item) || !seen.insert(item.ID).second) {
      return base::Fail(Refused("workload_fields"));
    }
  }
  // A named active workload must appear in the list and be selectable; a listed but stopped build
  // is refused.
  if (shape->active) {
    const bool listed = std::ranges::any_of(*shape->list, [&](const Workload& item) {
      return item.Selectable && item.ID == *shape->active;
    });
    if (!listed) return base::Fail(Refused("active_workload_membership"));
  }
  // An empty optional never equals the requested id, so a select answered with null is refused.
  if (select && shape->active != workload_id) {
    return base::Fail(Refused("active_workload_membership"));
  }
  identity::Workloads result;
  // Dereferencing is sound because a missing status or list was refused above.
  result.Status = std::move(*shape->status);
  result.ActiveWorkloadID = std::move(shape->active);
  result.Workloads = std::move(*shape->list);
  return result;
}

}  // namespace parvel::identity
