// The two memory operations of the role "memory_hook".
#include "internal/base/record.h"
#include "internal/serviceapp/memory.h"
#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {

contracts::IpcResponse Runtime::handleMemoryRequest(const base::Context& ctx,
                                                    const contracts::IpcRequest& request) {
  contracts::IpcResponse response;
  response.schema_version = contracts::kSchemaVersion;
  response.request_id = request.request_id;
  if (auto refused = requestUnavailable(request)) {
    response.error = std::move(refused);
    return response;
  }
  if (request.operation == "memory.status") {
    // Without a bridge: every field empty, its lists null.
    const memorybridge::Status status =
        memory_ ? memory_->ServiceStatus(ctx) : memorybridge::Status{};
    response.payload = base::ToJson(status);
    return response;
  }
  memorybridge::HookResult result;
  std::optional<memorybridge::Event> event;
  if (request.payload.size() <= kMaxMemoryHookPayload) {
    if (auto decoded = base::FromJson<memorybridge::Event>(request.payload))
      event = std::move(*decoded);
  }
  if (!event) {
    result = memorybridge::HookResult::Of(memorybridge::status::kInvalidEvent);
  } else if (!memory_) {
    result = memorybridge::HookResult::Of(memorybridge::status::kDisabled);
  } else {
    result = handleMemoryHook(ctx, std::move(*event));
  }
  response.payload = base::ToJson(result);
  return response;
}

memorybridge::HookResult Runtime::handleMemoryHook(const base::Context&, memorybridge::Event) {
  // The workload selection and the hook handling join here next.
  return memorybridge::HookResult::Of(memorybridge::status::kDisabled);
}

}  // namespace parvel::serviceapp
