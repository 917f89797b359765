// The safe JSON is written for every admitted request and again for every
// upload: MarshalSafeOTLP (re-validation and projection) beside the
// protobuf library's own JSON printer and its binary encoding of the same
// request, 50 log records of eight attributes each.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/safe_validation.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace parvel::otelreceiver {
namespace {

using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

// Builds one request with a single resource of two attributes and a single scope of fifty records.
// Each record has eight attributes mixing string, int, double and bool values. Records differ only
// in timestamps and token counts, offset by i, so record 3 has input_tokens 12003.
ExportLogsServiceRequest Request() {
  ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* res = rl->mutable_resource()->mutable_attributes();
  // Appends a key to any repeated attribute field and returns its empty value, for the caller to
  // set one kind on.
  auto add = [](auto* attrs, const char* key) {
    auto* kv = attrs->Add();
    kv->set_key(key);
    return kv->mutable_value();
  };
  add(res, "service.name")->set_string_value("codex_exec");
  add(res, "parvel.safe.product")->set_string_value("codex");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("codex_otel");
  for (int i = 0; i < 50; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(1700000000000000000 + i);
    r->set_observed_time_unix_nano(1700000000000000000 + i);
    r->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    r->set_severity_text("INFO");
    auto* a = r->mutable_attributes();
    add(a, "event.name")->set_string_value("codex.api_request");
    add(a, "session.id")->set_string_value("019a5c1e-7f3b-7c2d-9e41-3b2a1c0d9e8f");
    add(a, "model")->set_string_value("gpt-5-codex");
    add(a, "input_tokens")->set_int_value(12000 + i);
    add(a, "output_tokens")->set_int_value(800 + i);
    add(a, "cost_usd")->set_double_value(0.0125);
    add(a, "duration_ms")->set_int_value(1500);
    add(a, "success")->set_bool_value(true);
  }
  return req;
}

void BM_MarshalSafeOTLP(benchmark::State& state) {
  ExportLogsServiceRequest req = Request();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = MarshalSafeOTLP("logs", req);
    if (!json) state.SkipWithError(json.error().Text().c_str());
    // Only the last iteration's size survives the loop; it is reported as the json_bytes counter.
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalSafeOTLP);

void BM_Validate(benchmark::State& state) {
  ExportLogsServiceRequest req = Request();
  // The re-validation half of MarshalSafeOTLP, timed alone.
  for (auto _ : state) benchmark::DoNotOptimize(validateFilteredOTLP("logs", req));
}
BENCHMARK(BM_Validate);

void BM_Project(benchmark::State& state) {
  ExportLogsServiceRequest req = Request();
  for (auto _ : state) {
    // The writer is built inside the loop, so its construction is timed along with the projection.
    base::JsonWriter w;
    benchmark::DoNotOptimize(projectSafeJSON(req, w));
  }
}
BENCHMARK(BM_Project);

void BM_ProtobufJsonPrinter(benchmark::State& state) {
  ExportLogsServiceRequest req = Request();
  // These options make the printer write fields that hold default values and write enums as
  // numbers. This keeps its output closer to a full projection of every field.
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = true;
  for (auto _ : state) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(req, &json, options);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ProtobufJsonPrinter);

void BM_ProtobufEncode(benchmark::State& state) {
  ExportLogsServiceRequest req = Request();
  // The binary encoding of the same request, a floor for both JSON paths.
  for (auto _ : state) benchmark::DoNotOptimize(req.SerializeAsString());
}
BENCHMARK(BM_ProtobufEncode);

}  // namespace
}  // namespace parvel::otelreceiver

BENCHMARK_MAIN();
