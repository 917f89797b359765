// The tools view without a screen: the connector rows, the last outcome
// message, and the operations behind the view's buttons, run as tasks on
// the main thread's executor. While shown it loads "status.get" at once and
// every 10 s; "Refresh connectors" asks the service to look again and then
// reloads; a row's "Configure" or "Reapply" previews the connector (with
// GitHub Copilot alongside Codex or Claude Code), applies what the preview
// allows, and reloads. No request is retried; every failure ends in the
// message.
//
// Only the buttons keep work from doubling: the refresh button is disabled
// while a refresh runs and every row's action while one applies (see
// ToolsState). Requests suspend a task, so the periodic load, a refresh and
// a configure interleave at their requests. Main thread only; tasks it
// started are dropped with it.
#ifndef PARVEL_APP_SCREENS_TOOLS_MODEL_H_
#define PARVEL_APP_SCREENS_TOOLS_MODEL_H_

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/tools_records.h"
#include "app/service-client/service_client.h"
#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "app/shell/task.h"

namespace parvel::app::screens {

// The road to the service: one request in, its reply or the client's
// failure out, once, on any thread.
using ToolsRequestFunction =
    std::function<void(const service_client::ServiceRequest& request,
                       std::function<void(service_client::ServiceClient::Response)> completion)>;

// A request function over a service client, on the ordinary path.
ToolsRequestFunction ToolsRequestsOver(std::shared_ptr<const service_client::ServiceClient> client);

// What the view shows.
struct ToolsState {
  std::vector<ToolsConnectorRow> rows;
  std::optional<std::string> applying_connector_id;
  std::optional<std::string> action_message;
  bool is_refreshing = false;
  std::optional<std::string> expanded_restart_connector_id;

  bool operator==(const ToolsState&) const = default;

  // "Refreshing…" or "Refresh connectors".
  std::string RefreshTitle() const;
  // The title of a row's action button ("Configuring…" or "Reapplying…"
  // on the row that applies), and whether any can be pressed.
  std::string ActionTitle(const ToolsConnectorRow& row) const;
  bool ActionsEnabled() const { return !applying_connector_id.has_value(); }
  // "Hide instructions" on the row whose instructions are open, else
  // "View instructions".
  std::string InstructionsTitle(const ToolsConnectorRow& row) const;
  bool ShowsInstructions(const ToolsConnectorRow& row) const;
};

// All three rows "Not detected": before the first status arrives.
std::vector<ToolsConnectorRow> InitialToolsRows();

class ToolsModel {
 public:
  static constexpr auto kStatusPeriod = std::chrono::seconds(10);

  ToolsModel(shell::Executor& executor, ToolsRequestFunction request);
  ~ToolsModel();
  ToolsModel(const ToolsModel&) = delete;
  ToolsModel& operator=(const ToolsModel&) = delete;

  shell::Published<ToolsState>& State() { return state_; }
  const ToolsState& Current() const { return state_.Get(); }

  // The view appeared: the periodic status load starts (once). It ends
  // when the view disappears.
  void Appear();
  void Disappear();
  // The buttons: each starts a task and returns at once.
  void PressRefresh();
  void PressAction(const ToolsConnectorRow& row);
  void ToggleInstructions(const std::string& connector_id);

  // The operations, for the buttons' tasks and tests.
  shell::Task<std::optional<ToolsStatusPayload>> LoadStatus();
  shell::Task<std::optional<ToolsStatusPayload>> RefreshConnectors();
  shell::Task<> Reapply(ToolsConnectorRow row);

 private:
  struct Outcome;
  shell::Task<> PeriodicLoad();
  using Reply = std::expected<service_client::ServiceResponse, ToolsFailure>;
  shell::AwaitCompletion<Reply> Send(std::string operation, std::string payload);
  shell::Task<Outcome> Configure(const ToolsConnectorRow& row,
                                 std::vector<std::string>& confirmation);
  template <typename F>
  void Change(F&& f) {
    ToolsState next = state_.Get();
    f(next);
    state_.Set(std::move(next));
  }

  shell::Executor& executor_;
  ToolsRequestFunction request_;
  shell::Published<ToolsState> state_;
  shell::RunningTask periodic_;
  // Destroyed first: no task outlives the members.
  shell::Lifetime lifetime_;
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_TOOLS_MODEL_H_
