/*
 * Implements the tools view model: a periodic status loader, the refresh and configure operations
 * behind the buttons, and the title rules the view reads from the state. Every operation goes
 * through Send, which turns the request function's callback into an awaitable reply. Results reach
 * the view only through Change, which copies the published state, edits the copy and publishes it
 * whole. Reapply runs Configure (preview, check, apply, check results) and then always refreshes.
 * It uses the refreshed status to settle a configure whose apply reply was lost.
 */
#include "app/screens/tools_model.h"

#include <utility>

namespace parvel::app::screens {
namespace {

using service_client::ServiceClient;
using service_client::ServiceClientError;

// The apply may have happened: its request failed on the way, not at the
// service.
bool OutcomeUnknown(const ToolsFailure& failure) {
  // A typed error or an incompatible-version error counts as the service's answer. Any other
  // client error, such as a transport failure, may have come after the apply ran. A failure that
  // is not a client error is never unknown.
  const auto* client = std::get_if<ServiceClientError>(&failure);
  return client != nullptr && client->Kind() != ServiceClientError::Case::kTyped &&
         client->Kind() != ServiceClientError::Case::kIncompatibleVersion;
}

// The first change or result naming the connector.
template <typename T>
const T* FirstFor(const std::vector<T>& items, const std::string& connector_id) {
  for (const T& item : items) {
    // Only the first match counts; later entries for the same connector are ignored.
    if (item.connector_id == connector_id) return &item;
  }
  return nullptr;
}

// A change that cannot be made: its conflict, as a rejection.
std::optional<ToolsFailure> ChangeFailure(const ConnectorChange* change) {
  // A connector the preview does not mention cannot be applied, and is reported as an invalid
  // response.
  if (change == nullptr) return ToolsError::InvalidResponse();
  // An empty conflict string counts as no conflict. A conflict without a recovery code is rejected
  // as CONFIG_CONFLICT.
  if (change->conflict && !change->conflict->empty()) {
    return ToolsError::Rejected(change->recovery.value_or("CONFIG_CONFLICT"));
  }
  return std::nullopt;
}

}  // namespace

ToolsRequestFunction ToolsRequestsOver(std::shared_ptr<const ServiceClient> client) {
  return [client = std::move(client)](const service_client::ServiceRequest& request,
                                      std::function<void(ServiceClient::Response)> completion) {
    // A missing client answers at once with an interruption, so the caller still gets its one
    // completion.
    if (!client) {
      completion(std::unexpected(ServiceClientError::Interrupted()));
      return;
    }
    // Sent with recovery off, and the completion is passed on unchanged.
    client->Send(request, /*recovery=*/false, std::move(completion));
  };
}

std::string ToolsState::RefreshTitle() const {
  return is_refreshing ? "Refreshing\u2026" : "Refresh connectors";
}

std::string ToolsState::ActionTitle(const ToolsConnectorRow& row) const {
  const std::string title = row.action_title.value_or("");
  // Rows other than the applying one keep their own title. The applying row shows Configuring…
  // only when its title is Configure, and Reapplying… for any other title, an empty one included.
  if (applying_connector_id != row.id) return title;
  return title == "Configure" ? "Configuring\u2026" : "Reapplying\u2026";
}

std::string ToolsState::InstructionsTitle(const ToolsConnectorRow& row) const {
  return expanded_restart_connector_id == row.id ? "Hide instructions" : "View instructions";
}

bool ToolsState::ShowsInstructions(const ToolsConnectorRow& row) const {
  // Shown only when the row is the expanded one and also has instructions.
  return expanded_restart_connector_id == row.id && row.restart_instructions.has_value();
}

std::vector<ToolsConnectorRow> InitialToolsRows() {
  // The rows are built from an offline status with neither optional part, through the same path a
  // real status takes.
  return ToolsConnectorRow::Rows(ToolsStatusPayload{"offline", std::nullopt, std::nullopt});
}

struct ToolsModel::Outcome {
  std::optional<ToolsFailure> failure;
  // Unknown whether the apply took effect.
  bool unknown = false;
};

ToolsModel::ToolsModel(shell::Executor& executor, ToolsRequestFunction request)
    : executor_(executor), request_(std::move(request)), state_([] {
        ToolsState initial;
        initial.rows = InitialToolsRows();
        return initial;
      }()) {}

// Stops the periodic loop explicitly. The other spawned tasks are tied to lifetime_.
ToolsModel::~ToolsModel() { periodic_.Cancel(); }

void ToolsModel::Appear() {
  // A second Appear while the loop runs does not start a second loop.
  if (periodic_.Active()) return;
  periodic_ = shell::Spawn(executor_, lifetime_, PeriodicLoad());
}

void ToolsModel::Disappear() {
  periodic_.Cancel();
  // Reset to an empty handle, so the next Appear sees it inactive and spawns a fresh loop.
  periodic_ = {};
}

void ToolsModel::PressRefresh() {
  // The model is passed as a coroutine parameter rather than captured, because a lambda's captures
  // live in the temporary lambda object. A parameter is copied into the coroutine frame.
  shell::Spawn(executor_, lifetime_,
               [](ToolsModel& m) -> shell::Task<> { co_await m.RefreshConnectors(); }(*this));
}

void ToolsModel::PressAction(const ToolsConnectorRow& row) {
  shell::Spawn(executor_, lifetime_, Reapply(row));
}

void ToolsModel::ToggleInstructions(const std::string& connector_id) {
  Change([&](ToolsState& s) {
    if (s.expanded_restart_connector_id == connector_id) {
      s.expanded_restart_connector_id.reset();
    } else {
      s.expanded_restart_connector_id = connector_id;
    }
  });
}

shell::Task<> ToolsModel::PeriodicLoad() {
  for (;;) {
    // Checked at the top of every round, so a cancelled loop sends no further status.get.
    const bool cancelled = co_await shell::Cancelled();
    if (cancelled) co_return;
    co_await LoadStatus();
    // A false result from Sleep ends the loop. The first load runs at once, and after that one
    // load runs every kStatusPeriod.
    const bool slept = co_await shell::Sleep(kStatusPeriod);
    if (!slept) co_return;
  }
}

shell::AwaitCompletion<ToolsModel::Reply> ToolsModel::Send(std::string operation,
                                                           std::string payload) {
  // The request function and both strings are moved or copied into the callable, so the awaitable
  // does not depend on the caller's arguments.
  return shell::AwaitCompletion<Reply>([request = request_, operation = std::move(operation),
                                        payload = std::move(payload)](auto done) {
    auto made = service_client::NewServiceRequest(operation, payload);
    // A request that cannot be built fails with that error, and the request function is never
    // called.
    if (!made) {
      done(std::unexpected(ToolsFailure(made.error())));
      return;
    }
    // Both outcomes become a Reply, so awaiting code sees one type whichever side failed.
    request(*made, [done = std::move(done)](ServiceClient::Response r) {
      if (r) {
        done(std::move(*r));
      } else {
        done(std::unexpected(ToolsFailure(std::move(r.error()))));
      }
    });
  });
}

shell::Task<std::optional<ToolsStatusPayload>> ToolsModel::LoadStatus() {
  const Reply reply = co_await Send("status.get", "{}");
  // A failed load sets the message and leaves the rows as they were.
  if (!reply) {
    Change([&](ToolsState& s) {
      s.action_message = "status.get failed (" + ToolsFailureCode(reply.error()) + ").";
    });
    co_return std::nullopt;
  }
  // A missing payload becomes a failure as well. An absent payload and an undecodable one
  // therefore share the invalid_status_response message.
  auto payload = reply->payload ? DecodeToolsStatusPayload(*reply->payload)
                                : base::Result<ToolsStatusPayload>(base::Fail(base::Error("")));
  if (!reply->payload || !payload) {
    Change(
        [](ToolsState& s) { s.action_message = "status.get failed (invalid_status_response)."; });
    co_return std::nullopt;
  }
  // A good load replaces the rows but leaves action_message alone, so an earlier failure message
  // stays visible.
  Change([&](ToolsState& s) { s.rows = ToolsConnectorRow::Rows(*payload); });
  co_return std::move(*payload);
}

shell::Task<std::optional<ToolsStatusPayload>> ToolsModel::RefreshConnectors() {
  // Clearing the message here keeps an earlier outcome from outliving the refresh.
  Change([](ToolsState& s) {
    s.is_refreshing = true;
    s.action_message.reset();
  });
  const Reply reply = co_await Send("connector.refresh", "{}");
  if (!reply) {
    Change([&](ToolsState& s) {
      s.action_message = "connector.refresh failed (" + ToolsFailureCode(reply.error()) + ").";
      // is_refreshing is cleared on both paths, so the refresh button comes back either way.
      s.is_refreshing = false;
    });
    co_return std::nullopt;
  }
  // If the reload fails, its own status.get message stays, because the completion text is set only
  // when a status arrived.
  std::optional<ToolsStatusPayload> status = co_await LoadStatus();
  Change([&](ToolsState& s) {
    if (status) s.action_message = "Connector refresh complete.";
    s.is_refreshing = false;
  });
  co_return status;
}

shell::Task<ToolsModel::Outcome> ToolsModel::Configure(const ToolsConnectorRow& row,
                                                       std::vector<std::string>& confirmation) {
  // Payloads made before the co_await: no temporary lives across it.
  const ConnectorIDsPayload preview_payload{ConnectorReapplyPreviewIDs(row.id)};
  std::string preview_bytes = EncodeConnectorIDsPayload(preview_payload);
  const Reply preview_reply =
      co_await Send("connector.configure.preview", std::move(preview_bytes));
  // Every preview failure is a definite outcome. Only the apply request can leave the outcome
  // unknown.
  if (!preview_reply) co_return Outcome{preview_reply.error()};
  if (!preview_reply->payload) co_return Outcome{ToolsError::InvalidResponse()};
  auto preview = DecodeConnectorPreview(*preview_reply->payload);
  if (!preview) co_return Outcome{preview.error()};
  // An empty preview id cannot name the apply, so it counts as an invalid response.
  if (preview->preview_id.empty()) co_return Outcome{ToolsError::InvalidResponse()};
  // The pressed connector must appear in the preview, without a conflict, before anything else is
  // checked.
  if (auto failure = ChangeFailure(FirstFor(preview->changes, row.id))) co_return Outcome{failure};

  std::vector<std::string> previewed;
  for (const ConnectorChange& change : preview->changes) previewed.push_back(change.connector_id);
  // The apply list comes from the pressed row and the connectors the preview named. For example,
  // pressing codex with a preview of codex and github_copilot applies both. The list is written
  // back through the parameter, so Reapply can ask the refreshed status about the same ids.
  confirmation = ConnectorReapplyApplyIDs(row.id, previewed);
  // A conflict on any companion connector also stops the whole configure before anything is
  // applied.
  for (const std::string& id : confirmation) {
    if (id == row.id) continue;
    if (auto failure = ChangeFailure(FirstFor(preview->changes, id))) co_return Outcome{failure};
  }

  const ConnectorApplyPayload apply_payload{preview->preview_id, confirmation};
  std::string apply_bytes = EncodeConnectorApplyPayload(apply_payload);
  const Reply apply_reply = co_await Send("connector.configure.apply", std::move(apply_bytes));
  if (!apply_reply) {
    // Only this failure carries the unknown flag. The preview succeeded, so the change may have
    // landed.
    co_return Outcome{apply_reply.error(), OutcomeUnknown(apply_reply.error())};
  }
  if (!apply_reply->payload) co_return Outcome{ToolsError::InvalidResponse()};
  auto applied = DecodeConnectorApplyResponse(*apply_reply->payload);
  if (!applied) co_return Outcome{applied.error()};
  // Every connector in the list needs its own result. A missing result is an invalid response. A
  // failed result is rejected with its recovery code, or with CONFIGURATION_FAILED when it has
  // none.
  for (const std::string& id : confirmation) {
    const ConnectorResult* result = FirstFor(applied->results, id);
    if (result == nullptr) co_return Outcome{ToolsError::InvalidResponse()};
    if (!result->Succeeded()) {
      co_return Outcome{ToolsError::Rejected(result->recovery.value_or("CONFIGURATION_FAILED"))};
    }
  }
  co_return Outcome{};
}

shell::Task<> ToolsModel::Reapply(ToolsConnectorRow row) {
  Change([&](ToolsState& s) {
    // Setting the applying id disables every row's action until the final Change clears it.
    s.applying_connector_id = row.id;
    s.action_message.reset();
  });
  // Starts as just the pressed row. Configure replaces it with the apply list once the preview has
  // arrived.
  std::vector<std::string> confirmation{row.id};
  const Outcome outcome = co_await Configure(row, confirmation);

  // Any row whose title is not Configure gets the reapply wording, on success and on failure.
  const bool configure = row.action_title == "Configure";
  const std::string success =
      configure ? row.label + " configured. Restart it so Parvel can begin observing it."
                : row.ReappliedMessage();
  // The refresh runs whether Configure failed or not, so the rows show what the service reports
  // afterwards.
  const std::optional<ToolsStatusPayload> refreshed = co_await RefreshConnectors();
  std::string message = success;
  if (outcome.failure) {
    // Only a configure whose apply may have landed asks the refreshed
    // status; a definite refusal, or a reapply, reports its failure.
    const bool confirmed =
        configure && outcome.unknown && refreshed && refreshed->ConfirmsConfiguration(confirmation);
    // An unconfirmed failure replaces the success text. A reapply's failure message names the
    // credentials.
    if (!confirmed) {
      message = configure ? ConnectorFailureMessage("configure", row.label, *outcome.failure)
                          : ConnectorFailureMessage("reapply", row.label + " credentials",
                                                    *outcome.failure);
    }
  }
  // The final message overwrites the one the refresh set, and clearing applying_connector_id
  // re-enables the actions.
  Change([&](ToolsState& s) {
    s.action_message = message;
    s.applying_connector_id.reset();
  });
}

}  // namespace parvel::app::screens
