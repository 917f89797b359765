/*
 * Tests the message codec and the code-requirement parser. The codec tests round-trip a message of
 * data, string and empty values and check that each malformed form in a table fails with
 * ErrIpcMalformed. The requirement tests parse texts and check IsSatisfiedBy against SigningInfo
 * values built in field order: identifier, team, anchored, digest, then the developer_id flag.
 * They also check that bad texts fail to parse.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/ipc.h"

namespace parvel::platform {
namespace {

TEST(IpcMessageTest, RoundTripKeepsValueTypes) {
  IpcMessage m;
  // A data value holding a NUL byte, kept only because the length is given.
  m["request"] = IpcValue::Data(std::string("\0\x01\xff", 3));
  m["name"] = IpcValue::String("text");
  m["empty"] = IpcValue::Data("");
  auto back = DecodeIpcMessage(EncodeIpcMessage(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->at("name").type, IpcValue::Type::kString);
}

TEST(IpcMessageTest, RefusesMalformedEncodings) {
  const std::string one_entry = EncodeIpcMessage({{"k", IpcValue::Data("v")}});
  std::string bad_type = one_entry;
  // Index 9 is the type byte: 4 count bytes, 4 key-length bytes, then the one-byte key "k".
  bad_type[4 + 4 + 1] = 9;
  std::string nul_string = EncodeIpcMessage({{"k", IpcValue::String(std::string("a\0b", 3))}});
  // The count is dropped and the entry is repeated under a new count of 2, so key "k" appears
  // twice and the strict-order check refuses the second.
  std::string dup = one_entry.substr(4) + one_entry.substr(4);
  dup = std::string("\0\0\0\x02", 4) + dup;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short count", std::string("\0\0", 2)},
      {"count beyond entries", std::string("\0\0\0\x02", 4) + one_entry.substr(4)},
      {"trailing byte", one_entry + "x"},
      {"truncated value", one_entry.substr(0, one_entry.size() - 1)},
      {"empty key", std::string("\0\0\0\x01\0\0\0\0\x01\0\0\0\0", 13)},
      {"unknown type", bad_type},
      {"NUL in string", nul_string},
      {"duplicate key", dup},
      // Keys "0" then "\0" "0000": out of order, so encoding what it decoded
      // would give other bytes (a fuzzing finding).
      {"keys out of order", base::HexDecode("00000002000000013001000000000000000500303030300100000000").value()},
  };
  // Each case must fail with ErrIpcMalformed itself, not just any error.
  for (const auto& c : cases) {
    auto r = DecodeIpcMessage(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrIpcMalformed)) << c.name;
  }
}

TEST(CodeRequirementTest, EvaluatesTheServiceRequirements) {
  // The cases show the identifier is compared whole: an identifier that only starts with an
  // allowed one fails, and so does an empty one.
  auto req = CodeRequirement::Parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and "
      "(identifier \"com.parvel.app\" or identifier \"com.parvel.memory-hook\")");
  ASSERT_TRUE(req.has_value());
  const struct {
    SigningInfo info;
    bool want;
  } cases[] = {
      {{"com.parvel.app", "7QJ2LXK9VD", true, {}}, true},
      {{"com.parvel.memory-hook", "7QJ2LXK9VD", true, {}}, true},
      {{"com.parvel.app", "7QJ2LXK9VD", false, {}}, false},  // not anchored
      {{"com.parvel.app", "OTHERTEAM1", true, {}}, false},
      {{"com.parvel.app.outcome-reporter", "7QJ2LXK9VD", true, {}}, false},
      {{"", "7QJ2LXK9VD", true, {}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req->IsSatisfiedBy(c.info), c.want) << c.info.identifier << " " << c.info.team;
  }
}

TEST(CodeRequirementTest, PrecedenceAndSyntaxErrors) {
  // "and" binds tighter than "or".
  auto req = CodeRequirement::Parse("identifier \"a\" or identifier \"b\" and anchor apple generic");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->IsSatisfiedBy({"a", "", false, {}}));
  EXPECT_FALSE(req->IsSatisfiedBy({"b", "", false, {}}));
  EXPECT_TRUE(req->IsSatisfiedBy({"b", "", true, {}}));

  // Each text is incomplete, unbalanced, unterminated, or uses a clause or digest form the parser
  // refuses.
  for (const char* text : {"", "identifier", "identifier com.parvel.app", "anchor apple",
                           "(identifier \"a\"", "identifier \"a\" and", "identifier \"a\" xor",
                           "certificate leaf[subject.CN] = \"x\"", "identifier \"unterminated",
                           "entitlement[\"x\"] exists", "cdhash \"00\"", "cdhash H\"00\"",
                           "cdhash H\"0g00000000000000000000000000000000000000\"",
                           "cdhash H\"000000000000000000000000000000000000000\""}) {
    auto r = CodeRequirement::Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(base::Is(r.error(), ErrRequirementSyntax)) << text;
  }
}

// The Developer ID marker holds only for an anchored chain whose team
// certificate states that usage, and the clause takes no other field.
TEST(CodeRequirementTest, DeveloperIdMarker) {
  // The line break before "and" is accepted as whitespace between clauses.
  auto req = CodeRequirement::Parse(
      "anchor apple generic and identifier \"com.parvel.app\" and certificate "
      "leaf[subject.OU] = \"7QJ2LXK9VD\"\nand certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  const SigningInfo marked{"com.parvel.app", "7QJ2LXK9VD", true, {}, true};
  EXPECT_TRUE(req->IsSatisfiedBy(marked));
  SigningInfo unmarked = marked;
  unmarked.developer_id = false;
  EXPECT_FALSE(req->IsSatisfiedBy(unmarked));
  SigningInfo unanchored = marked;
  unanchored.anchored = false;
  EXPECT_FALSE(req->IsSatisfiedBy(unanchored));
  // The marker clause parses only in its exact form; another field number, a missing "exists", a
  // value comparison, or "exists" on another field is refused.
  for (const char* text : {"certificate leaf[field.1.2.840.113635.100.6.2.6] exists",
                           "certificate leaf[field.1.2.840.113635.100.6.1.13]",
                           "certificate leaf[field.1.2.840.113635.100.6.1.13] = \"x\"",
                           "certificate leaf[subject.OU] exists"}) {
    EXPECT_FALSE(CodeRequirement::Parse(text).has_value()) << text;
  }
}

// A requirement that pins one build by its digest; the digest is compared
// in lower case whatever case the requirement writes it in.
TEST(CodeRequirementTest, DigestClausePinsOneBuild) {
  const std::string digest = "0123456789abcdef0123456789abcdef01234567";
  auto req = CodeRequirement::Parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
      "\"com.parvel.app.agent\" and cdhash H\"0123456789ABCDEF0123456789abcdef01234567\"");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  const SigningInfo build{"com.parvel.app.agent", "7QJ2LXK9VD", true, digest};
  EXPECT_TRUE(req->IsSatisfiedBy(build));
  SigningInfo other = build;
  // Changing the first digit, clearing the digest, or dropping the anchor each fails, even though
  // the rest of the build matches.
  other.digest = "1123456789abcdef0123456789abcdef01234567";
  EXPECT_FALSE(req->IsSatisfiedBy(other));
  other.digest.clear();
  EXPECT_FALSE(req->IsSatisfiedBy(other));
  other = build;
  other.anchored = false;
  EXPECT_FALSE(req->IsSatisfiedBy(other));
}

}  // namespace
}  // namespace parvel::platform
