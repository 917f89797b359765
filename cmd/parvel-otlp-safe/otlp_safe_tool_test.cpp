// parvel-otlp-safe over requests that protoc's own encoder wrote from text
// format: the exact bytes of the safe JSON, the refusals and the exit
// statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"

extern char** environ;

namespace parvel {
namespace {

// status stays -1 when the spawn fails, so a failed spawn never matches an expected exit status of
// 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary folder. Exec writes the captured outputs there, and Encode and
// Tool write request.txt and request.bin there, overwriting them on each call. This works only
// because Exec waits for each child before returning, so the runs in a test never overlap.
class OtlpSafeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-otlp-safe");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  // The removal is asserted, so a test that leaves something in the folder that cannot be removed
  // fails here.
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs program with standard input from in_path; captures both outputs.
  Outcome Exec(const std::vector<std::string>& argv, const std::string& in_path) {
    // The capture files have fixed names and are truncated on each open, so an Outcome holds only
    // the latest run's output.
    const std::string out_path = Path("stdout"), err_path = Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions reopen descriptors 0, 1 and 2 in the child only. Standard input always
    // comes from a named file, such as /dev/null, so the tool's standard-input path never waits on
    // the test's own terminal.
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    // posix_spawn takes an array of non-const char pointers, hence the const_cast. The pointers
    // stay valid because argv is held by reference until Exec returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    Outcome run;
    // posix_spawn, unlike posix_spawnp, does no PATH search, so args[0] must be a path the child
    // can be run from as given. environ gives the child the test's own environment.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    // On a failed spawn the EXPECT above has already failed the test, and the empty Outcome with
    // status -1 keeps the caller's checks from passing by accident.
    if (rc != 0) return run;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    // A child killed by a signal fails this expectation, but its status is still read from
    // wstatus.
    EXPECT_TRUE(WIFEXITED(wstatus)) << argv[0] << " did not exit";
    run.status = WEXITSTATUS(wstatus);
    // "?" marks an unreadable capture file and differs from every expected output, including the
    // empty one.
    run.out = base::ReadFileNoFollow(out_path).value_or("?");
    run.err = base::ReadFileNoFollow(err_path).value_or("?");
    return run;
  }

  // The protobuf encoding of a text-format export request of signal.
  std::string Encode(const std::string& signal, const std::string& text) {
    // Each signal maps to the fully qualified message name for protoc's --encode and the .proto
    // file that declares it, relative to the -I folder PARVEL_PROTO_DIR.
    static const std::map<std::string, std::pair<std::string, std::string>> kTypes = {
        {"logs",
         {"opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest",
          "opentelemetry/proto/collector/logs/v1/logs_service.proto"}},
        {"traces",
         {"opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest",
          "opentelemetry/proto/collector/trace/v1/trace_service.proto"}},
        {"metrics",
         {"opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest",
          "opentelemetry/proto/collector/metrics/v1/metrics_service.proto"}},
    };
    // at() throws for any signal other than these three, so a typo in a test fails loudly instead
    // of encoding nothing.
    const auto& [type, file] = kTypes.at(signal);
    EXPECT_TRUE(base::WriteFileAtomic(Path("request.txt"), text));
    // protoc --encode reads text format on standard input and writes the binary encoding to
    // standard output. So the text goes in through request.txt and the encoded bytes come back as
    // run.out.
    Outcome run = Exec({PARVEL_PROTOC, "--encode=" + type, "-I", PARVEL_PROTO_DIR, file},
                       Path("request.txt"));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // The tool over the encoded request, read from a file.
  Outcome Tool(const std::string& signal, const std::string& bytes) {
    EXPECT_TRUE(base::WriteFileAtomic(Path("request.bin"), bytes));
    // Standard input is /dev/null here, so a tool that ignored the file argument would see empty
    // input and not the request.
    return Exec({PARVEL_OTLP_SAFE, signal, Path("request.bin")}, "/dev/null");
  }

  std::string dir_;
};

// Every refusal tested yields this same single line, so each case checks exit status 1, empty
// standard output and exactly this text.
const char kRefusal[] = "parvel-otlp-safe: privacy validation failed: forbidden_attribute\n";

// For example, Attr("n", "int_value: 1") gives attributes { key: "n" value { int_value: 1 } },
// with the value argument being the inside of the AnyValue.
std::string Attr(const std::string& key, const std::string& value) {
  return "attributes { key: \"" + key + "\" value { " + value + " } }\n";
}
std::string Str(const std::string& key, const std::string& value) {
  return Attr(key, "string_value: \"" + value + "\"");
}

std::string Resource(const std::string& service, const std::string& product) {
  std::string attrs = Str("service.name", service);
  // An empty product leaves out parvel.safe.product entirely, which the "resource without product"
  // refusal relies on.
  if (!product.empty()) attrs += Str("parvel.safe.product", product);
  return "resource { " + attrs + "}\n";
}

// scope is pasted directly inside scope_logs, so callers pass a whole "scope { ... }". Metrics, by
// contrast, takes only the inside of scope.
std::string Logs(const std::string& record, const std::string& scope = "",
                 const std::string& resource = Resource("codex_exec", "codex")) {
  return "resource_logs { " + resource + " scope_logs { " + scope + " log_records { " + record +
         " } } }";
}

// The \x escapes are left for protoc's text parser to turn into bytes. The goldens show these ids
// as lower-case hex in traceId and spanId.
constexpr char kTraceID[] =
    R"(trace_id: "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef" )";
constexpr char kSpanID[] = R"(span_id: "\xfe\xdc\xba\x98\x76\x54\x32\x10" )";

std::string Traces(const std::string& span) {
  return "resource_spans { " + Resource("claude-code", "claude_code") +
         " scope_spans { scope { name: \"claude\" } spans { " + span + " } } }";
}

std::string Metrics(const std::string& metric, const std::string& scope = "name: \"codex\"") {
  return "resource_metrics { " + Resource("codex_exec", "codex") + " scope_metrics { scope { " +
         scope + " } metrics { " + metric + " } } }";
}

TEST_F(OtlpSafeTool, LogsGolden) {
  // The record mixes integer, double, string and bool values. In the golden, the int64 1200
  // appears as the string "1200", and SEVERITY_NUMBER_INFO appears as 9.
  const std::string record =
      "observed_time_unix_nano: 1700000000000000006 severity_number: SEVERITY_NUMBER_INFO "
      "severity_text: \"INFO\" body { string_value: \"\" }\n" +
      Attr("input_tokens", "int_value: 1200") + Attr("cost_usd", "double_value: 0.0125") +
      Str("session.id", "s-1") + Attr("success", "bool_value: true") +
      Attr("ttft_ms", "double_value: 1e-7") + Str("cost_usd_micros", "12500");
  const std::string request =
      Encode("logs", Logs(record, "scope { name: \"assistant\" version: \"1.0\" }"));
  // Object keys in the golden come out in alphabetical order, for example body,
  // observedTimeUnixNano, severityNumber, severityText. Attribute arrays keep their input order.
  const char kWant[] =
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex_exec"}},{"key":"parvel.safe.product","value":{"stringValue":"codex"}}]},"scopeLogs":[{"logRecords":[{"attributes":[{"key":"input_tokens","value":{"intValue":"1200"}},{"key":"cost_usd","value":{"doubleValue":0.0125}},{"key":"session.id","value":{"stringValue":"s-1"}},{"key":"success","value":{"boolValue":true}},{"key":"ttft_ms","value":{"doubleValue":1e-7}},{"key":"cost_usd_micros","value":{"stringValue":"12500"}}],"body":{"stringValue":""},"observedTimeUnixNano":"1700000000000000006","severityNumber":9,"severityText":"INFO"}],"scope":{"name":"assistant","version":"1.0"}}]}]})";
  // Three identical runs must give byte-identical output, so nothing in the JSON may vary from run
  // to run.
  for (int i = 0; i < 3; ++i) {
    Outcome run = Tool("logs", request);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kWant);
    EXPECT_EQ(run.err, "");
  }
  // The same request on standard input.
  ASSERT_TRUE(base::WriteFileAtomic(Path("stdin.bin"), request));
  Outcome run = Exec({PARVEL_OTLP_SAFE, "logs", "-"}, Path("stdin.bin"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kWant);
  // With FILE absent, the tool reads standard input just as with "-".
  run = Exec({PARVEL_OTLP_SAFE, "logs"}, Path("stdin.bin"));
  EXPECT_EQ(run.out, kWant);
}

TEST_F(OtlpSafeTool, TracesGolden) {
  const std::string facts =
      Str("parvel.safe.version", "1") + Str("parvel.safe.family", "vcs") +
      Str("parvel.safe.operation", "create_pull_request") + Str("parvel.safe.status", "succeeded") +
      Str("parvel.safe.repository", "o/r") + Str("parvel.safe.pr_number", "42") +
      Str("parvel.safe.pr_url", "https://github.com/o/r/pull/42") +
      Str("parvel.safe.title", "Fix <b> & co");
  Outcome run =
      Tool("traces", Encode("traces", Traces(std::string(kTraceID) + kSpanID +
                                             "name: \"tool_call\" kind: SPAN_KIND_INTERNAL "
                                             "end_time_unix_nano: 5 status {}\n" +
                                             facts)));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}},{"key":"parvel.safe.product","value":{"stringValue":"claude_code"}}]},"scopeSpans":[{"scope":{"name":"claude"},"spans":[{"attributes":[{"key":"parvel.safe.version","value":{"stringValue":"1"}},{"key":"parvel.safe.family","value":{"stringValue":"vcs"}},{"key":"parvel.safe.operation","value":{"stringValue":"create_pull_request"}},{"key":"parvel.safe.status","value":{"stringValue":"succeeded"}},{"key":"parvel.safe.repository","value":{"stringValue":"o/r"}},{"key":"parvel.safe.pr_number","value":{"stringValue":"42"}},{"key":"parvel.safe.pr_url","value":{"stringValue":"https://github.com/o/r/pull/42"}},{"key":"parvel.safe.title","value":{"stringValue":"Fix \u003cb\u003e \u0026 co"}}],"endTimeUnixNano":"5","kind":1,"name":"tool_call","spanId":"fedcba9876543210","startTimeUnixNano":"0","status":{},"traceId":"0123456789abcdef0123456789abcdef"}]}]}]})");
}

TEST_F(OtlpSafeTool, MetricsGolden) {
  Outcome run =
      Tool("metrics",
           Encode("metrics",
                  Metrics("name: \"tokens\" unit: \"{token}\" sum { data_points { as_int: 0 } "
                          "aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE } } "
                          "metrics { name: \"ratio\" gauge { data_points { time_unix_nano: 7 "
                          "as_double: 0.7999999999999999 } } } "
                          "metrics { name: \"latency\" unit: \"ms\" histogram { "
                          "aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA data_points { "
                          "time_unix_nano: 1 count: 3 sum: 7.5 min: 0.5 max: 4 bucket_counts: 1 "
                          "bucket_counts: 2 explicit_bounds: 1 " +
                          Str("model", "gpt-5") + " } }")));
  EXPECT_EQ(run.status, 0) << run.err;
  // 0.7999999999999999 must survive without rounding. The unset timeUnixNano of the tokens point
  // still appears as "0", and the unset isMonotonic appears as false.
  EXPECT_EQ(
      run.out,
      R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex_exec"}},{"key":"parvel.safe.product","value":{"stringValue":"codex"}}]},"scopeMetrics":[{"metrics":[{"name":"tokens","sum":{"aggregationTemporality":2,"dataPoints":[{"asInt":"0","timeUnixNano":"0"}],"isMonotonic":false},"unit":"{token}"},{"gauge":{"dataPoints":[{"asDouble":0.7999999999999999,"timeUnixNano":"7"}]},"name":"ratio"},{"histogram":{"aggregationTemporality":1,"dataPoints":[{"attributes":[{"key":"model","value":{"stringValue":"gpt-5"}}],"bucketCounts":["1","2"],"count":"3","explicitBounds":[1],"max":4,"min":0.5,"sum":7.5,"timeUnixNano":"1"}]},"name":"latency","unit":"ms"}],"scope":{"name":"codex"}}]}]})");
}

// cost_usd keeps 0.00001 but refuses 1e-7, while ttft_ms at 1e-7 passes in LogsGolden. So the
// limit on doubles depends on the attribute key.
TEST_F(OtlpSafeTool, CostDoubles) {
  Outcome run = Tool("logs", Encode("logs", Logs(Attr("cost_usd", "double_value: 0.00001"))));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"({"key":"cost_usd","value":{"doubleValue":0.00001}})"),
            std::string::npos)
      << run.out;
  run = Tool("logs", Encode("logs", Logs(Attr("cost_usd", "double_value: 1e-7"))));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kRefusal);
}

TEST_F(OtlpSafeTool, Refusals) {
  const std::string span_ok = std::string(kTraceID) + kSpanID + "name: \"s\" ";
  // This histogram has 2 bucket counts and 2 bounds. The accepted histogram in MetricsGolden has 2
  // counts and 1 bound, so the case checks that equal counts and bounds are refused.
  const std::string histogram =
      "name: \"h\" histogram { aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA "
      "data_points { count: 2 sum: 1 min: 0 max: 1 bucket_counts: 1 bucket_counts: 1 "
      "explicit_bounds: 1 explicit_bounds: 2 } }";
  struct Case {
    const char* name;
    std::string signal;
    std::string text;
  };
  // Each case changes one thing from an accepted shape, and all must end in the same one-line
  // refusal with exit 1 rather than 2.
  const Case cases[] = {
      {"vcs with an intent", "logs",
       Logs(Str("parvel.safe.version", "1") + Str("parvel.safe.family", "vcs") +
            Str("parvel.safe.operation", "commit") + Str("parvel.safe.status", "succeeded") +
            Str("parvel.safe.intent", "vcs_commit"))},
      {"Email", "logs", Logs(Str("Email", "a@example.com"))},
      {"resource without product", "logs",
       Logs("severity_text: \"INFO\"", "", Resource("codex_exec", ""))},
      {"severity warn", "logs", Logs("severity_text: \"warn\"")},
      {"span without name", "traces", Traces(std::string(kTraceID) + kSpanID)},
      {"8-byte trace id", "traces",
       Traces(R"(trace_id: "\x01\x02\x03\x04\x05\x06\x07\x08" )" + std::string(kSpanID) +
              "name: \"s\"")},
      {"as many counts as bounds", "metrics", Metrics(histogram)},
      {"metrics scope version", "metrics",
       Metrics("name: \"m\" gauge { data_points { as_int: 1 } }",
               "name: \"codex\" version: \"1.0\"")},
      {"integer point 2^53", "metrics",
       Metrics("name: \"m\" gauge { data_points { as_int: 9007199254740992 } }")},
  };
  for (const auto& c : cases) {
    Outcome run = Tool(c.signal, Encode(c.signal, c.text));
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, kRefusal) << c.name;
  }
  // The controls pass.
  EXPECT_EQ(Tool("traces", Encode("traces", Traces(span_ok))).status, 0);
  EXPECT_EQ(Tool("metrics", Encode("metrics", Metrics("name: \"m\" gauge { data_points { as_int: "
                                                      "9007199254740991 } }")))
                .status,
            0);

  // An encoded field that the OTLP definitions lack (field 99, varint 1).
  std::string request = Encode("logs", Logs("severity_text: \"INFO\""));
  ASSERT_EQ(Tool("logs", request).status, 0);
  // The appended bytes still parse as protobuf, so the tool gets past parsing and refuses with
  // exit 1, not the exit 2 of unparseable bytes.
  Outcome run = Tool("logs", request + "\x98\x06\x01");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kRefusal);
}

// --filter: what the sink would store of a request as an assistant sent it.
TEST_F(OtlpSafeTool, FilterGolden) {
  // The two requests differ only in the case of the email key. In the golden, the filter drops the
  // body, the event name, the ids, the scope's name and version, full_command, output and "email",
  // and turns parvel.connector.id into parvel.safe.product.
  auto logs = [&](const std::string& email_key) {
    return Encode(
        "logs",
        "resource_logs { resource { " + Str("service.name", "codex_exec") +
            Str("parvel.connector.id", "codex") + Str(email_key, "dev@example.com") +
            "} scope_logs { scope { name: \"codex_otel\" version: \"0.9\" } log_records { "
            "time_unix_nano: 1700000000000000001 observed_time_unix_nano: 1700000000000000002 "
            "severity_number: SEVERITY_NUMBER_INFO severity_text: \"INFO\" flags: 1 "
            "body { string_value: \"the whole transcript\" } event_name: \"codex.tool_result\" " +
            kTraceID + kSpanID + Str("tool_name", "Bash") + Str("full_command", "git commit -m x") +
            Str("output", "[main 1a2b3c4] x") + Str("success", "true") + "} } }");
  };
  ASSERT_TRUE(base::WriteFileAtomic(Path("request.bin"), logs("email")));
  Outcome run =
      Exec({PARVEL_OTLP_SAFE, "--filter", "codex", "logs", Path("request.bin")}, "/dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  // The parvel.safe vcs facts, including commit_sha 1a2b3c4, are not in the input. The expected
  // JSON shows them added by --filter from the Bash command and its output.
  EXPECT_EQ(
      run.out,
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex_exec"}},{"key":"parvel.safe.product","value":{"stringValue":"codex"}}]},"scopeLogs":[{"logRecords":[{"attributes":[{"key":"tool_name","value":{"stringValue":"Bash"}},{"key":"success","value":{"stringValue":"true"}},{"key":"parvel.safe.version","value":{"stringValue":"1"}},{"key":"parvel.safe.family","value":{"stringValue":"vcs"}},{"key":"parvel.safe.operation","value":{"stringValue":"commit"}},{"key":"parvel.safe.status","value":{"stringValue":"succeeded"}},{"key":"parvel.safe.evidence","value":{"stringValue":"commit_sha"}},{"key":"parvel.safe.commit_sha","value":{"stringValue":"1a2b3c4"}},{"key":"parvel.safe.confirmed","value":{"stringValue":"1"}}],"flags":1,"observedTimeUnixNano":"1700000000000000002","severityNumber":9,"timeUnixNano":"1700000000000000001"}],"scope":{}}]}]})");
  EXPECT_EQ(run.err, "");

  // "Email" passes the filter and is refused by the re-validation.
  ASSERT_TRUE(base::WriteFileAtomic(Path("request.bin"), logs("Email")));
  run = Exec({PARVEL_OTLP_SAFE, "--filter", "codex", "logs", Path("request.bin")}, "/dev/null");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kRefusal);

  // Spans: Copilot's take their operation as name; others are "unknown".
  const std::string span =
      std::string(kTraceID) + kSpanID +
      "name: \"Fix the login bug\" trace_state: \"k=v\" start_time_unix_nano: 1 "
      "end_time_unix_nano: 2 events { name: \"e\" } links { " +
      kTraceID + kSpanID + "} status { code: STATUS_CODE_ERROR message: \"boom\" } " +
      Str("gen_ai.operation.name", "chat");
  auto traces = [&](const std::string& service) {
    return Encode("traces", "resource_spans { resource { " + Str("service.name", service) +
                                "} scope_spans { scope { name: \"s\" } spans { " + span + "} } }");
  };
  // For github_copilot with service copilot-chat, the golden shows product "copilot" and span name
  // "chat", taken from gen_ai.operation.name. trace_state, events, links and the status message
  // are gone, while status code 2 stays.
  ASSERT_TRUE(base::WriteFileAtomic(Path("request.bin"), traces("copilot-chat")));
  run = Exec({PARVEL_OTLP_SAFE, "--filter", "github_copilot", "traces", Path("request.bin")},
             "/dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"copilot-chat"}},{"key":"parvel.safe.product","value":{"stringValue":"copilot"}}]},"scopeSpans":[{"scope":{},"spans":[{"attributes":[{"key":"gen_ai.operation.name","value":{"stringValue":"chat"}}],"endTimeUnixNano":"2","name":"chat","spanId":"fedcba9876543210","startTimeUnixNano":"1","status":{"code":2},"traceId":"0123456789abcdef0123456789abcdef"}]}]}]})");
  ASSERT_TRUE(base::WriteFileAtomic(Path("request.bin"), traces("codex_exec")));
  // The same span under codex must lose its free-text name "Fix the login bug" and come out as
  // "unknown".
  run = Exec({PARVEL_OTLP_SAFE, "--filter", "codex", "traces", Path("request.bin")}, "/dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("name":"unknown")"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Fix the login bug"), std::string::npos) << run.out;

  // An unknown connector, or --filter without one, is a bad invocation.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--filter", "cursor", "logs", Path("request.bin")},
        std::vector<std::string>{"--filter", "logs"}}) {
    std::vector<std::string> argv = {PARVEL_OTLP_SAFE};
    argv.insert(argv.end(), args.begin(), args.end());
    // "cursor" is not a known connector, and "--filter logs" leaves fewer than three arguments.
    // Both end in Usage or the connector check, which gives exit 2.
    run = Exec(argv, "/dev/null");
    EXPECT_EQ(run.status, 2) << args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("parvel-otlp-safe: ")) << run.err;
  }
}

TEST_F(OtlpSafeTool, BadInvocationsExitTwo) {
  std::string request = Encode("logs", Logs("severity_text: \"INFO\""));
  ASSERT_TRUE(base::WriteFileAtomic(Path("request.bin"), request));
  struct Case {
    std::vector<std::string> args;
  };
  // The folder case opens successfully but the read fails, so ReadInput reports an error. It is
  // exit 2 like the absent file, not a parsed empty request.
  const Case cases[] = {
      {{"spans", Path("request.bin")}},
      {{"logs", Path("absent.bin")}},
      {{"logs", dir_}},  // a folder is no input
      {{}},
      {{"logs", Path("request.bin"), "extra"}},
      {{"semver"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PARVEL_OTLP_SAFE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome run = Exec(argv, "/dev/null");
    EXPECT_EQ(run.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "");
    // The error must be exactly one line: prefixed with the tool's name, ending in a newline, with
    // no other newline.
    EXPECT_TRUE(run.err.starts_with("parvel-otlp-safe: ") && run.err.ends_with("\n") &&
                run.err.find('\n') == run.err.size() - 1)
        << run.err;
  }
  // Bytes that are not a request: a truncated field, and invalid UTF-8 in a
  // string.
  for (std::string bad :
       {std::string("\x0a\x05\x01", 3), Encode("logs", "") + "\x0a\x03\x0a\x01\xff"}) {
    // Both inputs fail ParseFromString, giving exit 2. Exactly one newline shows that protobuf's
    // own log line about invalid UTF-8 is kept off standard error by the tool's
    // SetLogHandler(nullptr).
    Outcome run = Tool("logs", bad);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST_F(OtlpSafeTool, SemanticVersions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  // These follow SemVer precedence: "1.0.0-alpha" ranks below "1.0.0-alpha.1", and a prerelease
  // ranks below its release. "1.2" is not a full version, so "1.2" against "1.2" prints false even
  // though the two are equal.
  const Case cases[] = {
      {{"1.2.3"}, 0, "valid\n"},
      {{"1.2.3-01"}, 1, "invalid\n"},
      {{"1.0.0-alpha", "1.0.0-alpha.1"}, 1, "false\n"},
      {{"1.0.0-alpha.1", "1.0.0-alpha"}, 0, "true\n"},
      {{"2.1.0-beta", "2.1.0"}, 1, "false\n"},
      {{"2.1.0", "2.1.0-beta"}, 0, "true\n"},
      {{"1.2", "1.2"}, 1, "false\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PARVEL_OTLP_SAFE, "semver"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome run = Exec(argv, "/dev/null");
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
  }
}

}  // namespace
}  // namespace parvel
