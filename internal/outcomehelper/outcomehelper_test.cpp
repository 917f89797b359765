/*
 * Tests the outcome reporter in three layers: the address check against a table of accepted and
 * refused spellings, the argument parser against each way the command form can be broken, and Run
 * through ScriptedClient. ScriptedClient replays one fixed answer and records every operation and
 * payload it receives. The Run tests compare both the exact bytes sent and the exact text
 * returned, so any change to request field order, indentation or error wording shows up here. A
 * client whose record stays empty also shows that refused input never reaches the transport.
 */
#include "internal/outcomehelper/outcomehelper.h"

#include <gtest/gtest.h>

#include <vector>

namespace parvel::outcomehelper {
namespace {

const std::string kURL = "https://github.com/o/r/pull/42";

TEST(CanonicalPullRequestURLTest, OnlyTheCanonicalForm) {
  // 1 + 127 = 128 characters is the longest owner the pattern allows, and repo126 is the longest
  // repository. Together with the slash they add up to 255, exactly the combined cap.
  const std::string owner128 = "a" + std::string(127, 'b');
  const std::string repo126(126, 'r');
  struct Case {
    std::string address;
    bool accepted;
  };
  // Boundary cases come in pairs: 9223372036854775807 (the int64 maximum) is accepted and the next
  // number is refused, and the longest owner and repository pass while one extra character on
  // either fails.
  const Case cases[] = {
      {kURL, true},
      {"https://github.com/octo-org.x/repo_name.js-2/pull/1", true},
      {"https://github.com/0/_/pull/9223372036854775807", true},
      {"https://github.com/" + owner128 + "/" + repo126 + "/pull/7", true},
      {"https://github.com/" + owner128 + "b/r/pull/7", false},  // owner of 129
      {"https://github.com/o/" + repo126 + "r/pull/7", false},   // repository of 127
      {"https://github.com/o/r/pull/9223372036854775808", false},
      {"https://github.com/o/r/pull/99999999999999999999", false},
      {"https://github.com/o/r/pull/42/", false},
      {"https://github.com/o/r/pull/042", false},
      {"https://github.com/o/r/pull/0", false},
      {"https://github.com/o/r/pull/", false},
      {"https://github.com/o/r/pulls/42", false},
      {"https://github.com/o/r/pull/42/files", false},
      {"https://github.com/-o/r/pull/42", false},
      {"https://github.com/o_x/r/pull/42", false},
      {"https://github.com//r/pull/42", false},
      {"https://github.com/o%2Dx/r/pull/42", false},
      {"https://github.com/o/r%2Ex/pull/42", false},
      {"http://github.com/o/r/pull/42", false},
      {"HTTPS://github.com/o/r/pull/42", false},
      {"https://github.com:443/o/r/pull/42", false},
      {"https://github.com:/o/r/pull/42", false},
      {"https://GitHub.com/o/r/pull/42", false},
      {"https://www.github.com/o/r/pull/42", false},
      {"https://gitlab.com/o/r/pull/42", false},
      {"https://u@github.com/o/r/pull/42", false},
      {"https://u:p@github.com/o/r/pull/42", false},
      {"https://github.com/o/r/pull/42?a=1", false},
      {"https://github.com/o/r/pull/42?", false},
      {"https://github.com/o/r/pull/42#x", false},
      {"https://github.com/o/r/pull/42#", false},
      {" " + kURL, false},
      {kURL + " ", false},
      {kURL + "\n", false},
      {"github.com/o/r/pull/42", false},
      {"https:///o/r/pull/42", false},
      {"", false},
      {"https://github.com/o/" + std::string(600, 'r') + "/pull/1", false},
  };
  for (const auto& c : cases) {
    // Streaming the address names the failing row, since every row goes through the same
    // assertion.
    EXPECT_EQ(canonicalPullRequestURL(c.address), c.accepted) << c.address;
  }
}

TEST(ParseArgumentsTest, ExactlyOneCommandForm) {
  using Args = std::vector<std::string>;
  // The flags are given in reverse order here and must produce the same map as the forward order
  // checked on the next line.
  auto parsed = parseArguments(Args{"pr", "--url", kURL, "--connector", "claude_code"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("--connector"), "claude_code");
  EXPECT_EQ(parsed->at("--url"), kURL);
  EXPECT_TRUE(parseArguments(Args{"pr", "--connector", "codex", "--url", kURL}));

  // Each row breaks one rule: the argument count, the verb's spelling, an unknown or misspelled
  // connector, a repeated flag, an empty value, a flag joined to its value with "=", an unknown or
  // single-dash flag, a non-canonical URL, or a value placed before its flag.
  const Args refused[] = {
      {},
      {"pr"},
      {"pr", "--connector", "codex"},
      {"pr", "--connector", "codex", "--url", kURL, "--url"},
      {"PR", "--connector", "codex", "--url", kURL},
      {"report", "--connector", "codex", "--url", kURL},
      {"pr", "--connector", "Codex", "--url", kURL},
      {"pr", "--connector", "claude-code", "--url", kURL},
      {"pr", "--connector", "github_copilot", "--url", kURL},
      {"pr", "--connector", "codex", "--connector", "codex"},
      {"pr", "--url", kURL, "--url", kURL},
      {"pr", "--connector", "", "--url", kURL},
      {"pr", "--connector", "codex", "--url", ""},
      {"pr", "--connector=codex", "--url", kURL, "x"},
      {"pr", "--repo", "o/r", "--url", kURL},
      {"pr", "-connector", "codex", "--url", kURL},
      {"pr", "--connector", "codex", "--url", "http://github.com/o/r/pull/42"},
      {"pr", "codex", "--connector", "--url", kURL},
  };
  for (const auto& args : refused) {
    std::string shown;
    // Brackets make empty strings and the boundaries between arguments visible in the failure
    // message.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_FALSE(parseArguments(args)) << shown;
  }
}

// Answers every call from a script and remembers what it was asked.
class ScriptedClient : public Client {
 public:
  explicit ScriptedClient(base::Result<contracts::IpcResponse> answer)
      : answer_(std::move(answer)) {}
  base::Result<contracts::IpcResponse> Call(const base::Context&, std::string_view operation,
                                            std::string_view payload) override {
    // The call is recorded before answering, so a call that gets a failing answer still leaves its
    // trace.
    calls.push_back({std::string(operation), std::string(payload)});
    // The same stored answer is returned on every call, so one instance can serve repeated calls.
    return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  base::Result<contracts::IpcResponse> answer_;
};

// Builds a successful reply; Run reads only its payload and error, so the schema version and
// request id are arbitrary.
contracts::IpcResponse Reply(std::string payload) {
  return {.schema_version = 1,
          .request_id = "outcome-reporter",
          .payload = std::move(payload),
          .error = std::nullopt};
}

TEST(RunTest, SendsTheOutcomeAndPrintsTheReplyAsReceived) {
  ScriptedClient client(
      Reply(R"({"repository":"o/r","pr_number":42,"pr_url":"https://github.com/o/r/pull/42"})"));
  const std::vector<std::string> args{"pr", "--url", kURL, "--connector", "codex"};
  auto out = outcomehelper::Run(base::Context::Background(), args, &client);
  ASSERT_TRUE(out) << out.error().Text();
  // The compact reply comes back indented by two spaces, with a trailing newline and its key order
  // unchanged.
  EXPECT_EQ(*out,
            "{\n  \"repository\": \"o/r\",\n  \"pr_number\": 42,\n"
            "  \"pr_url\": \"https://github.com/o/r/pull/42\"\n}\n");
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].first, "outcome.pr.record");
  // These are the exact request bytes: connector first, then the URL, with no whitespace.
  EXPECT_EQ(client.calls[0].second,
            R"({"connector_id":"codex","pr_url":"https://github.com/o/r/pull/42"})");
}

TEST(RunTest, Failures) {
  const std::vector<std::string> args{"pr", "--connector", "claude_code", "--url", kURL};
  const base::Error transport("native XPC unavailable (4)");
  // The error reply has an empty payload, so Run must report the error rather than the bad
  // payload.
  contracts::IpcResponse refused = Reply("");
  refused.error = contracts::ContractError{
      .code = "network_unavailable", .json_pointer = {}, .request_id = {}, .recovery = "retry"};
  struct Case {
    std::string name;
    base::Result<contracts::IpcResponse> answer;
    std::string want;
  };
  // Each answer fails at a different step: the reply's own error, three payloads that cannot be
  // re-indented, and a transport error whose text Run passes through unchanged.
  const Case cases[] = {
      {"refused", refused, "network_unavailable: retry"},
      {"no payload", Reply(""), "INVALID_RESPONSE"},
      {"not JSON", Reply("{\"a\":"), "INVALID_RESPONSE"},
      {"two values", Reply("{} {}"), "INVALID_RESPONSE"},
      {"transport", base::Fail(transport), "native XPC unavailable (4)"},
  };
  for (const auto& c : cases) {
    ScriptedClient client(c.answer);
    auto out = outcomehelper::Run(base::Context::Background(), args, &client);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }

  // The arguments are valid and the client is null, so only the transport check can fail.
  EXPECT_EQ(outcomehelper::Run(base::Context::Background(), args, nullptr).error().Text(),
            "native Agent transport unavailable");
  // A client that would succeed is passed in, so any call that reached it would show up in calls,
  // which must stay empty after the usage error.
  ScriptedClient unused(Reply("{}"));
  auto usage =
      outcomehelper::Run(base::Context::Background(), std::vector<std::string>{"pr"}, &unused);
  ASSERT_FALSE(usage);
  EXPECT_EQ(
      usage.error().Text(),
      "usage: ParvelOutcomeReporter pr --connector <codex|claude_code> --url <github-pr-url>");
  EXPECT_TRUE(unused.calls.empty());
}

}  // namespace
}  // namespace parvel::outcomehelper
