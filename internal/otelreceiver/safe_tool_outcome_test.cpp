/*
 * Checks the derivation of safe tool-call facts from OTLP attributes, the builder's encoded-size
 * bound, the shell tokenizer with its flag reader, and the shell intent classifier. Each check is
 * table-driven. Attributes are built from string pairs, the derived facts are flattened to
 * "field=value" strings, and the result is compared as a whole. The comparison keeps order, so a
 * fact in the right place matters as much as its value. A failing case prints its name or command.
 */
#include "internal/otelreceiver/safe_tool_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/otelreceiver/safe_facts.h"

namespace parvel::otelreceiver {
namespace {

using Facts = std::vector<std::string>;  // "field=value", in order

// Attributes from (key, value) pairs; a value "int:N" or "bool:B" is typed.
Attributes Attrs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Attributes out;
  for (const auto& [key, value] : pairs) {
    KeyValue* kv = out.Add();
    kv->set_key(key);
    // A value with none of the prefixes stays a string, so "true", "TRUE" and "1" in the cases
    // below are string attributes, not booleans or integers.
    if (value.starts_with("int:")) {
      kv->mutable_value()->set_int_value(std::stoll(value.substr(4)));
    } else if (value.starts_with("bool:")) {
      kv->mutable_value()->set_bool_value(value == "bool:true");
    } else if (value.starts_with("double:")) {
      kv->mutable_value()->set_double_value(std::stod(value.substr(7)));
    } else {
      kv->mutable_value()->set_string_value(value);
    }
  }
  return out;
}

Facts Derive(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Facts out;
  // The connector id is ignored by the derivation, so any text would serve here.
  for (const SafeFact& fact : deriveSafeToolOutcome("codex", Attrs(pairs))) {
    // Every fact must carry the prefix; the next line strips exactly 12 bytes, the length of
    // "parvel.safe.", leaving only the field name.
    EXPECT_TRUE(fact.key.starts_with("parvel.safe.")) << fact.key;
    out.push_back(fact.key.substr(12) + "=" + fact.value);
  }
  return out;
}

// Appends the extra facts after the base ones, matching the derivation, which adds the leading
// five facts first and the details after them.
Facts With(Facts base, const Facts& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The five leading facts of a shell tool whose success comes from a status attribute. With no
// command there is no intent fact, so cases with a command append one.
const Facts kShellOK = {"version=1", "family=shell", "operation=execute", "status=succeeded",
                        "evidence=status_attribute"};

// The five leading facts for the vcs family. The defaults describe a success reported by a status
// attribute; other cases pass the status and evidence that decided them.
Facts Vcs(const std::string& operation, const std::string& status = "succeeded",
          const std::string& evidence = "status_attribute") {
  return {"version=1", "family=vcs", "operation=" + operation, "status=" + status,
          "evidence=" + evidence};
}

TEST(SafeToolOutcomeTest, Derivations) {
  const std::string pr_ok = "gh pr create --title \"Fix it\" --repo o/r";
  const std::string pr_url = "https://github.com/o/r/pull/42";
  // Expected both for a gh command and for the registered pull-request tool. The title and
  // repository appear only because they agree with what the URL and arguments confirm; the
  // repository comes from the URL's path.
  const Facts pr_facts = {"version=1",        "family=vcs",       "operation=create_pull_request",
                          "status=succeeded", "evidence=pr_url",  "repository=o/r",
                          "pr_number=42",     "pr_url=" + pr_url, "title=Fix it",
                          "confirmed=1"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
    Facts want;
  };
  // Worked limits in the table: "git push" (8 bytes) plus 65,528 spaces is exactly 65,536 bytes
  // and is still read, while a 65,537-byte tool name is passed over for the next attribute. An
  // exit code of 2,147,483,648 is just past the 32-bit signed range, so that output yields no exit
  // code. A count of 4,294,967,296 is just past the 32-bit unsigned range and is dropped, while
  // 4,294,967,295 is kept.
  const Case cases[] = {
      {"Bash, success, no command", {{"tool_name", "Bash"}, {"success", "true"}}, kShellOK},
      {"no tool name", {{"success", "true"}, {"full_command", "git commit -m x"}}, {}},
      {"lower-case bash is unregistered",
       {{"tool_name", "bash"}},
       {"version=1", "family=unknown", "operation=unknown", "status=unknown",
        "evidence=tool_observed"}},
      {"tool from gen_ai.tool.name, status from a typed true",
       {{"gen_ai.tool.name", "WebFetch"}, {"success", "bool:true"}},
       {"version=1", "family=web", "operation=fetch", "status=succeeded",
        "evidence=status_attribute"}},
      {"tool from \"tool\", status from an integer 0",
       {{"tool", "Shell"}, {"success", "int:0"}},
       {"version=1", "family=shell", "operation=execute", "status=failed",
        "evidence=status_attribute"}},
      {"status in capitals, key with blanks",
       {{" tool_name\t", "Bash"}, {"success", "TRUE"}},
       kShellOK},
      {"JSON commit with exit code 0",
       {{"tool_name", "Bash"},
        {"tool_input", R"({"cmd":"git commit -m x"})"},
        {"tool_output", R"({"output":"[main 1a2b3c4] x","exit_code":0})"}},
       {"version=1", "family=vcs", "operation=commit", "status=succeeded", "evidence=commit_sha",
        "exit_code=0", "commit_sha=1a2b3c4", "confirmed=1"}},
      {"JSON commit with exit code 1",
       {{"tool_name", "Bash"},
        {"tool_input", R"({"cmd":"git commit -m x"})"},
        {"tool_output", R"({"output":"[main 1a2b3c4] x","exit_code":1})"}},
       With(Vcs("commit", "failed", "process_exit_nonzero"), {"exit_code=1"})},
      {"plain commit, success attribute, hash on a later line",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "git commit -m x"},
        {"output", "hooks ran\n[feature/x 0123abcdef] x\n 1 file changed"}},
       With(Vcs("commit", "succeeded", "commit_sha"), {"commit_sha=0123abcdef", "confirmed=1"})},
      {"commit without a status: no hash",
       {{"tool_name", "Bash"}, {"full_command", "git commit -m x"}, {"output", "[main 1a2b3c4] x"}},
       Vcs("commit", "unknown", "tool_observed")},
      {"git -C repo commit is no commit",
       {{"tool_name", "Bash"}, {"success", "true"}, {"full_command", "git -C repo commit"}},
       With(kShellOK, {"intent=shell"})},
      {"git with an option before commit",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "cd x && git --no-pager commit -m y"}},
       Vcs("commit")},
      {"npm install stays shell",
       {{"tool_name", "Bash"}, {"success", "true"}, {"full_command", "npm install left-pad"}},
       With(kShellOK, {"intent=pkg_install"})},
      {"xgit commit",
       {{"tool_name", "Bash"}, {"success", "true"}, {"full_command", "xgit commit"}},
       With(kShellOK, {"intent=shell"})},
      {"the first pattern wins",
       {{"tool_name", "Bash"}, {"success", "true"}, {"full_command", "make && git push"}},
       Vcs("push")},
      {"push confirmed by its exit code",
       {{"tool_name", "Bash"},
        {"arguments", R"({"CMD":"git push origin main"})"},
        {"result", R"({"Output":"done","EXIT_CODE":0})"}},
       With(Vcs("push", "succeeded", "process_exit_zero"), {"exit_code=0", "confirmed=1"})},
      {"git status reads",
       {{"tool_name", "Bash"}, {"success", "1"}, {"full_command", "git status"}},
       Vcs("read")},
      {"curl searches the web",
       {{"tool_name", "exec_command"}, {"success", "1"}, {"full_command", "curl -s x"}},
       With(kShellOK, {"intent=web_search"})},
      {"go test",
       {{"tool_name", "Bash"}, {"success", "1"}, {"full_command", "go  test ./..."}},
       With(kShellOK, {"intent=test_run"})},
      {"an exit code beyond 32 bits is no JSON result",
       {{"tool_name", "Bash"},
        {"full_command", "ls"},
        {"output", R"({"output":"x","exit_code":2147483648})"}},
       {"version=1", "family=shell", "operation=execute", "status=unknown",
        "evidence=tool_observed", "intent=shell"}},
      {"negative exit code",
       {{"tool_name", "Bash"}, {"full_command", "ls"}, {"output", R"({"exit_code":-1})"}},
       {"version=1", "family=shell", "operation=execute", "status=failed",
        "evidence=process_exit_nonzero", "intent=shell", "exit_code=-1"}},
      {"pull request from a shell",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", pr_ok},
        {"output", "  " + pr_url + "?x=1\n"}},
       pr_facts},
      {"pull request without title or repository",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create"},
        {"output", pr_url}},
       {"version=1", "family=vcs", "operation=create_pull_request", "status=succeeded",
        "evidence=pr_url", "repository=o/r", "pr_number=42", "pr_url=" + pr_url, "confirmed=1"}},
      {"unquoted title",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --title Fix --repo o/r"},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"title with =",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --title=\"Fix\""},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"title twice",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --title 'a' --title 'b'"},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"output with more than the URL",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", pr_ok},
        {"output", "Created " + pr_url}},
       Vcs("create_pull_request")},
      {"another repository",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --repo o/other"},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"backslash outside quotes",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --title \"a\" \\\n --repo o/r"},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"unclosed quote",
       {{"tool_name", "Bash"},
        {"success", "true"},
        {"full_command", "gh pr create --title \"a"},
        {"output", pr_url}},
       Vcs("create_pull_request")},
      {"registered pull-request tool",
       {{"tool_name", "mcp__codex_apps__github_create_pull_request"},
        {"success", "true"},
        {"arguments", R"({"repository_full_name":"o/r","title":"Fix it","body":"..."})"},
        {"result", R"({"html_url":"","pr_url":")" + pr_url + R"(","number":42})"}},
       pr_facts},
      {"registered tool, title not safe",
       {{"tool_name", "mcp__codex_apps__github_create_pull_request"},
        {"success", "true"},
        {"arguments", R"({"title":" padded "})"},
        {"result", R"({"html_url":")" + pr_url + R"("})"}},
       {"version=1", "family=vcs", "operation=create_pull_request", "status=succeeded",
        "evidence=pr_url", "repository=o/r", "pr_number=42", "pr_url=" + pr_url, "confirmed=1"}},
      {"registered tool, number differs",
       {{"tool_name", "mcp__codex_apps__github_create_pull_request"},
        {"success", "true"},
        {"result", R"({"html_url":")" + pr_url + R"(","number":43})"}},
       Vcs("create_pull_request")},
      {"registered tool, arguments that are no object",
       {{"tool_name", "mcp__codex_apps__github_create_pull_request"},
        {"success", "true"},
        {"arguments", "[]"},
        {"result", R"({"html_url":")" + pr_url + R"("})"}},
       Vcs("create_pull_request")},
      {"file facts: a negative count adds nothing",
       {{"tool_name", "Edit"},
        {"result", R"({"item_count":3,"affected_count":-1,"Language":"go","extension":".go"})"}},
       {"version=1", "family=file", "operation=edit", "status=unknown", "evidence=tool_observed",
        "item_count=3", "language=go"}},
      {"a fraction spoils the whole record",
       {{"tool_name", "Write"}, {"result", R"({"item_count":1.5,"language":"go"})"}},
       {"version=1", "family=file", "operation=write", "status=unknown", "evidence=tool_observed"}},
      {"null counts as absent, a count above 32 bits adds nothing",
       {{"tool_name", "run_tests"},
        {"output", R"({"passed_count":null,"failed_count":4294967296,"duration_ms":4294967295})"}},
       {"version=1", "family=test", "operation=run", "status=unknown", "evidence=tool_observed",
        "duration_ms=4294967295"}},
      {"browser_ui keeps only the duration",
       {{"tool_name", "browser_click"}, {"output", R"({"item_count":2,"duration_ms":9})"}},
       {"version=1", "family=browser_ui", "operation=click", "status=unknown",
        "evidence=tool_observed", "duration_ms=9"}},
      {"package tokens",
       {{"tool_name", "install_package"},
        {"output",
         R"({"package_manager":"npm","package_name":"@types/node","package_version":"20.1.0+x","item_count":1})"}},
       {"version=1", "family=package", "operation=install", "status=unknown",
        "evidence=tool_observed", "package_manager=npm", "package_name=@types/node",
        "package_version=20.1.0+x", "item_count=1"}},
      {"task tokens, a bad one left out",
       {{"tool_name", "mcp__linear__create_issue"},
        {"output", R"({"provider":"linear","resource_type":"Issue","resource_id":"LIN-1"})"}},
       {"version=1", "family=task", "operation=create", "status=unknown", "evidence=tool_observed",
        "provider=linear", "resource_id=LIN-1"}},
      {"an oversized text is passed over",
       {{"tool_name", std::string(65537, 'x')}, {"tool_name", "Read"}},
       {"version=1", "family=file", "operation=read", "status=unknown", "evidence=tool_observed"}},
      {"the earlier wanted key wins over the earlier attribute",
       {{"tool", "Write"}, {"gen_ai.tool.name", "Edit"}, {" tool_name ", "Read"}},
       {"version=1", "family=file", "operation=read", "status=unknown", "evidence=tool_observed"}},
      {"a later key when the earlier one's text is oversized",
       {{"gen_ai.tool.name", "Write"}, {"tool_name", std::string(65537, 'x')}},
       {"version=1", "family=file", "operation=write", "status=unknown", "evidence=tool_observed"}},
      {"a text of exactly 65,536 bytes is read",
       {{"tool_name", "Bash"}, {"full_command", "git push" + std::string(65528, ' ')}},
       Vcs("push", "unknown", "tool_observed")},
  };
  // Each case's whole fact list must match, including order and the absence of extra facts.
  for (const Case& c : cases) EXPECT_EQ(Derive(c.attributes), c.want) << c.name;
}

// The size the protobuf library gives facts as a KeyValueList.
size_t ProtobufSize(const std::vector<SafeFact>& facts) {
  // The vector is sized before any address is taken, so the pointers gathered in list stay valid;
  // growing it while collecting them could move the elements.
  std::vector<KeyValue> encoded(facts.size());
  std::vector<const KeyValue*> list;
  for (size_t i = 0; i < facts.size(); ++i) {
    encoded[i].set_key(facts[i].key);
    encoded[i].mutable_value()->set_string_value(facts[i].value);
    list.push_back(&encoded[i]);
  }
  return encodedKeyValueListSize(list);
}

TEST(SafeToolOutcomeTest, FactsStayWithinTheirEncodedBound) {
  safeToolBuilder b;
  const std::string value(300, 'v');
  // Each fact here encodes to 328 bytes: key 19, string value 303 wrapped to 306, body 325, plus 3
  // bytes of tag and length. Twelve fit (3,936 bytes); a thirteenth would reach 4,264, so the
  // other eight calls are dropped without error. Repeated adds with one field append duplicates
  // rather than replace.
  for (int i = 0; i < 20; ++i) b.add("title", value);
  const size_t total = ProtobufSize(b.facts());
  // The builder's running total must equal the size the protobuf library computes, or the bound
  // would be checked against the wrong number.
  EXPECT_EQ(encodedFactsSize(b.facts()), total);
  EXPECT_LE(total, kMaxSafeToolDerivedBytes);
  EXPECT_GT(total + 320, kMaxSafeToolDerivedBytes) << "filled up to the bound";
  const size_t count = b.facts().size();
  // A smaller fact may still fit; an empty one never is added.
  b.add("confirmed", "");
  EXPECT_EQ(b.facts().size(), count);
  // "confirmed"="1" encodes to 30 bytes, bringing the total to 3,966, which is still within 4,096.
  b.add("confirmed", "1");
  EXPECT_EQ(b.facts().size(), count + 1);
  // Replacing changes the first fact with that field in place. The title's entry shrinks from 328
  // to 30 bytes, freeing 298 and leaving 3,668.
  b.replace("title", "short");
  EXPECT_EQ(b.facts().front().value, "short");
  EXPECT_EQ(encodedFactsSize(b.facts()), ProtobufSize(b.facts()));
  // The room a replacement freed is there for later facts.
  b.add("title", value);
  EXPECT_EQ(b.facts().size(), count + 2);
  EXPECT_LE(encodedFactsSize(b.facts()), kMaxSafeToolDerivedBytes);
}

TEST(SafeToolOutcomeTest, ShellTokens) {
  struct Case {
    const char* command;
    std::optional<std::vector<std::pair<std::string, bool>>> tokens;
  };
  using T = std::vector<std::pair<std::string, bool>>;
  // Tab, carriage return and newline all separate tokens. A quoted part joined to unquoted text
  // forms one token that is not fully quoted. Empty quotes still give empty, fully quoted tokens.
  // Backslash-n inside quotes keeps both bytes, while backslash-t, a backslash outside quotes, an
  // unclosed quote, or a double quote inside single quotes makes the parse fail.
  const Case cases[] = {
      {"  gh\tpr\r\ncreate ", T{{"gh", false}, {"pr", false}, {"create", false}}},
      {R"(--title "a b" 'c')", T{{"--title", false}, {"a b", true}, {"c", true}}},
      {R"(x"y z"w)", T{{"xy zw", false}}},
      {R"("" '')", T{{"", true}, {"", true}}},
      {R"("a\nb")", T{{R"(a\nb)", true}}},
      {R"("a\tb")", std::nullopt},
      {R"(a\ b)", std::nullopt},
      {R"("open)", std::nullopt},
      {R"('it"s)", std::nullopt},
      {"", T{}},
  };
  for (const Case& c : cases) {
    auto tokens = parseSafeShellTokens(c.command);
    // A case expecting no tokens must get none, and the reverse; only then are the token lists
    // compared.
    ASSERT_EQ(tokens.has_value(), c.tokens.has_value()) << c.command;
    if (!tokens) continue;
    T got;
    for (const ShellToken& t : *tokens) got.emplace_back(t.value, t.fully_quoted);
    EXPECT_EQ(got, *c.tokens) << c.command;
  }

  struct Flag {
    const char* command;
    bool require_quoted;
    bool present, usable;
    const char* value;
  };
  // present reports whether the flag appears at all, even when its value cannot be used. The "="
  // form, a repeated flag, a flag with nothing after it, and an unquoted value under
  // require_quoted all leave value empty.
  const Flag flags[] = {
      {R"(gh pr create --title "T")", true, true, true, "T"},
      {"gh pr create --title T", true, true, false, ""},
      {"gh pr create --title T", false, true, true, "T"},
      {R"(gh pr create --title="T")", true, true, false, ""},
      {R"(gh pr create --title "a" --title "b")", true, true, false, ""},
      {"gh pr create --title", false, true, false, ""},
      {"gh pr create", true, false, false, ""},
  };
  for (const Flag& f : flags) {
    // Every command in the table parses, so dereferencing the optional without a check holds only
    // for these inputs.
    ShellFlag got = safeShellFlag(*parseSafeShellTokens(f.command), "--title", f.require_quoted);
    EXPECT_EQ(got.present, f.present) << f.command;
    EXPECT_EQ(got.usable, f.usable) << f.command;
    EXPECT_EQ(got.value, f.value) << f.command;
  }
}

TEST(SafeToolOutcomeTest, ShellIntents) {
  // "git" counts only as a whole word: the start, "/", ";" or a non-ASCII byte may precede it, but
  // ".", "-" or a letter may not, and capitals do not match. An option with an argument such as
  // "-C x" before the subcommand stops the match, though "--no-pager" does not. "makefile" does
  // not count as a build, and only the empty command gives an empty intent.
  const std::pair<const char*, const char*> cases[] = {
      {"gh pr create --fill", "vcs_pr"},
      {"git commit -am x", "vcs_commit"},
      {"git --no-pager -C x log", "shell"},
      {"git --no-pager log", "vcs_read"},
      {"GIT push", "shell"},
      {"./git push", "vcs_push"},
      {"a.git push", "shell"},
      {"a-git push", "shell"},
      {"a;git push", "vcs_push"},
      {"\xffgit push", "vcs_push"},
      {"pip3 install x", "pkg_install"},
      {"npm run test", "test_run"},
      {"npm run build", "build"},
      {"makefile", "shell"},
      {"python x.py --search_query y", "web_search"},
      {"ls", "shell"},
      {"", ""},
  };
  for (const auto& [command, intent] : cases) {
    EXPECT_EQ(classifyShellIntent(command), intent) << command;
  }
  // A long command is classified like a short one.
  EXPECT_EQ(classifyShellIntent(std::string(60000, 'a') + " && git push"), "vcs_push");
}

}  // namespace
}  // namespace parvel::otelreceiver
