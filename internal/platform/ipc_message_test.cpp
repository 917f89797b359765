#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/ipc.h"

namespace parvel::platform {
namespace {

TEST(IpcMessageTest, RoundTripKeepsValueTypes) {
  IpcMessage m;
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
  bad_type[4 + 4 + 1] = 9;
  std::string nul_string = EncodeIpcMessage({{"k", IpcValue::String(std::string("a\0b", 3))}});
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
  for (const auto& c : cases) {
    auto r = DecodeIpcMessage(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrIpcMalformed)) << c.name;
  }
}

TEST(CodeRequirementTest, EvaluatesTheServiceRequirements) {
  auto req = CodeRequirement::Parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and "
      "(identifier \"com.parvel.app\" or identifier \"com.parvel.memory-hook\")");
  ASSERT_TRUE(req.has_value());
  const struct {
    SigningInfo info;
    bool want;
  } cases[] = {
      {{"com.parvel.app", "7QJ2LXK9VD", true}, true},
      {{"com.parvel.memory-hook", "7QJ2LXK9VD", true}, true},
      {{"com.parvel.app", "7QJ2LXK9VD", false}, false},  // not anchored
      {{"com.parvel.app", "OTHERTEAM1", true}, false},
      {{"com.parvel.app.outcome-reporter", "7QJ2LXK9VD", true}, false},
      {{"", "7QJ2LXK9VD", true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req->IsSatisfiedBy(c.info), c.want) << c.info.identifier << " " << c.info.team;
  }
}

TEST(CodeRequirementTest, PrecedenceAndSyntaxErrors) {
  // "and" binds tighter than "or".
  auto req = CodeRequirement::Parse("identifier \"a\" or identifier \"b\" and anchor apple generic");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->IsSatisfiedBy({"a", "", false}));
  EXPECT_FALSE(req->IsSatisfiedBy({"b", "", false}));
  EXPECT_TRUE(req->IsSatisfiedBy({"b", "", true}));

  for (const char* text : {"", "identifier", "identifier com.parvel.app", "anchor apple",
                           "(identifier \"a\"", "identifier \"a\" and", "identifier \"a\" xor",
                           "certificate leaf[subject.CN] = \"x\"", "identifier \"unterminated",
                           "entitlement[\"x\"] exists"}) {
    auto r = CodeRequirement::Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(base::Is(r.error(), ErrRequirementSyntax)) << text;
  }
}

}  // namespace
}  // namespace parvel::platform
