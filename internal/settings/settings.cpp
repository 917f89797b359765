#include "internal/settings/settings.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "internal/base/lower_case.h"

namespace parvel::settings {
namespace {

constexpr std::array<std::string_view, 13> kForbiddenWords = {
    "prompt",      "response",   "source", "path",  "file",     "tool",  "command",
    "environment", "credential", "secret", "token", "password", "cookie"};

bool InRange(int64_t interval) {
  return interval >= kMinReportingIntervalSec && interval <= kMaxReportingIntervalSec;
}

// A stored record, read the forgiving way: unknown keys are ignored and
// missing ones stay false or 0.
std::optional<Values> DecodeStored(std::string_view text) {
  auto value = base::ParseOneJsonValue(text);
  if (!value) return std::nullopt;
  Values out{false, 0};
  if (!base::ReadJson(*value, out, base::UnknownMembers::kIgnore)) return std::nullopt;
  return out;
}

}  // namespace

std::shared_ptr<Store> StoreOn(storage::StateStore state) {
  return std::make_shared<storage::StateStore>(std::move(state));
}

bool forbidden(std::string_view key) {
  std::string lower = base::ToLowerUnicode(key);
  for (std::string_view word : kForbiddenWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Service::Service(std::shared_ptr<Store> store, Values initial)
    : store_(std::move(store)), values_(initial) {}

Values Service::Get(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (store_) {
    if (auto stored = store_->Get(ctx, kStateKey); stored) {
      if (auto decoded = DecodeStored(*stored);
          decoded && InRange(decoded->reporting_interval_sec)) {
        values_ = *decoded;
      }
    }
  }
  return values_;
}

base::Result<Values> Service::Update(const base::Context& ctx, std::string_view raw) {
  std::string_view trimmed = base::TrimJsonWhitespace(raw);
  if (trimmed.empty() || trimmed == "null") return base::Fail(ErrInvalid);
  auto parsed = base::ParseOneJsonValue(trimmed);
  if (!parsed || !parsed->is_object()) return base::Fail(ErrInvalid);
  const boost::json::object& object = parsed->get_object();

  static constexpr auto kKeys = Values::JsonMembers().Keys();
  for (const auto& member : object) {
    std::string_view key = member.key();
    if (member.value().is_null()) return base::Fail(ErrInvalid);
    if (forbidden(key)) {
      return base::Fail(
          base::WrapText(ErrForbidden, std::string(ErrForbidden.Text()) + ": " + std::string(key)));
    }
    // Known keys are compared exactly, though the reader below would also
    // take them in another letter case.
    if (std::ranges::find(kKeys, key) == kKeys.end()) return base::Fail(ErrInvalid);
  }

  std::lock_guard lock(mu_);
  // The present keys over a copy of the cached values: a flag must be a
  // boolean, the interval an integer written as one within the signed range.
  Values next = values_;
  if (!base::ReadJson(*parsed, next, base::UnknownMembers::kRefuse)) return base::Fail(ErrInvalid);
  if (!InRange(next.reporting_interval_sec)) return base::Fail(ErrInvalid);

  if (store_) PARVEL_RETURN_IF_ERROR(store_->Put(ctx, kStateKey, ToJson(next)));
  values_ = next;
  return values_;
}

}  // namespace parvel::settings
