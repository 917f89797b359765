/*
 * Checks error values as callers use them: sentinels found by Is() through Wrap, WrapText, Join
 * and WrapKind chains, errors carried out of a function by PARVEL_ASSIGN_OR_RETURN, errno-coded
 * system failures, numbers read from the code of a given kind, and details found by As<T>(). Each
 * test builds a small chain and then checks its Text(), Is() and lookup results.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

// Is() compares against this one object, so an Error built later with the same text does not match
// it.
const Error kSentinel("thing is missing");

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Wrap(kSentinel, "parse"));
  return 7;
}

Result<int> Twice(bool ok) {
  // On failure the macro returns Parse's error from Twice as it is, so the sentinel stays
  // reachable; on success v is 7 and Twice gives 14.
  PARVEL_ASSIGN_OR_RETURN(int v, Parse(ok));
  return v * 2;
}

TEST(ErrorTest, SentinelsCompareByIdentityThroughWraps) {
  Error wrapped = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: thing is missing");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Same text, different error.
  EXPECT_FALSE(Is(Error("thing is missing"), kSentinel));
  // Is() only walks down from err: the sentinel wraps nothing, so the outer error is not found
  // from it.
  EXPECT_FALSE(Is(kSentinel, wrapped));
  EXPECT_TRUE(Is(WrapText(kSentinel, "other text", "CODE"), kSentinel));
}

TEST(ErrorTest, JoinedErrorsKeepBothBranches) {
  const Error other("other failure");
  Error joined = Wrap(Join(Wrap(kSentinel, "current key"), other), "delete");
  EXPECT_EQ(joined.Text(), "delete: current key: thing is missing; other failure");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  // Joining other with itself reaches no sentinel, so neither branch makes Is() true.
  EXPECT_FALSE(Is(Join(other, other), kSentinel));
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_EQ(*Twice(true), 14);
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kSentinel));
}

TEST(ErrorTest, SystemErrorsCarryErrno) {
  // The expected text shows the SysError shape "<op> <path>: <reason>" with Wrap's context put in
  // front.
  Error e = Wrap(SysError("open", "/nope", ENOENT), "config");
  EXPECT_EQ(e.Text(), "config: open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsErrno(e, EACCES));
  // WrapText's code is the outermost one set along the chain, so Code() gives "STARTUP" rather
  // than the errno name.
  EXPECT_EQ(WrapText(e, "x", "STARTUP").Code(), "STARTUP");
  EXPECT_TRUE(IsSysError(e));
  // Any errno number, here 4000, still makes a system failure, while a plain error with a code
  // such as "EXIT" does not.
  EXPECT_TRUE(IsSysError(SysError("read", 4000)));
  EXPECT_FALSE(IsSysError(Error("plain")));
  EXPECT_FALSE(IsSysError(Error("coded", "EXIT")));
}

TEST(ErrorTest, CodeNumbersAreReadOnlyFromTheirKind) {
  const Error kind("kind");
  // The kind sits two levels down, under a Wrap; its code "n:-7" minus the prefix "n:" gives -7.
  EXPECT_EQ(CodeNumber(Wrap(WrapText(kind, "t", "n:-7"), "ctx"), kind, "n:"), -7);
  EXPECT_EQ(CodeNumber(Error("other", "n:3"), kind, "n:"), std::nullopt);
  // The text after the prefix must be a whole integer: the trailing "x" in "n:3x" gives nothing.
  EXPECT_EQ(CodeNumber(WrapText(kind, "t", "n:3x"), kind, "n:"), std::nullopt);
}

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};
struct OtherDetail : ErrorDetail {};

TEST(ErrorTest, DetailIsFoundThroughWraps) {
  // WithDetail's own text replaces the sentinel's, so the wrapped text is "sync: UNAVAILABLE"
  // while Is() still finds kSentinel beneath it.
  Error failure = WithDetail(kSentinel, "UNAVAILABLE", "UNAVAILABLE", std::make_shared<StatusDetail>(503));
  Error wrapped = Wrap(failure, "sync");
  ASSERT_NE(As<StatusDetail>(wrapped), nullptr);
  EXPECT_EQ(As<StatusDetail>(wrapped)->status, 503);
  EXPECT_EQ(As<OtherDetail>(wrapped), nullptr);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_EQ(wrapped.Text(), "sync: UNAVAILABLE");
  EXPECT_EQ(As<StatusDetail>(kSentinel), nullptr);
  // Without a cause.
  Error alone = WithDetail(std::nullopt, "X", "", std::make_shared<StatusDetail>(1));
  EXPECT_FALSE(alone.Cause());
  EXPECT_EQ(As<StatusDetail>(alone)->status, 1);
}

TEST(ErrorTest, WrapKindIsBoth) {
  const Error unavailable("LOGIN_UNAVAILABLE");
  Error cause = WithDetail(kSentinel, "REASON", "REASON", std::make_shared<StatusDetail>(7));
  // Through the outer Wrap, Is() finds the kind, the cause and the cause's sentinel, and As()
  // finds the cause's detail 7.
  Error both = Wrap(WrapKind(unavailable, cause), "start");
  EXPECT_EQ(both.Text(), "start: LOGIN_UNAVAILABLE: REASON");
  EXPECT_TRUE(Is(both, unavailable));
  EXPECT_TRUE(Is(both, cause));
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_EQ(As<StatusDetail>(both)->status, 7);
  // Wrapping the kind does not change it: the kind on its own still wraps nothing.
  EXPECT_FALSE(Is(unavailable, cause));
}

}  // namespace
}  // namespace parvel::base
