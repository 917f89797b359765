// The records an update transaction keeps in its state folder: the journal
// ("transaction.json"), the relaunched tray's acknowledgement
// ("tray-ready.json") and the last rolled-back build ("failed-build.json").
//
// Records are read leniently (unknown members ignored, a null optional
// member absent, UUIDs in either case) but capped at 4095 bytes and checked
// on the open file; they are written as compact JSON, dates as seconds
// since 2001-01-01 00:00:00 UTC and UUIDs in upper case. Failures carry the
// kinds of workspace.h (test with base::Is). Nothing here keeps state.
#ifndef PARVEL_UPDATE_TRANSACTION_RECORDS_H_
#define PARVEL_UPDATE_TRANSACTION_RECORDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::update_transaction {

inline constexpr std::string_view kJournalName = "transaction.json";
inline constexpr std::string_view kTrayReadyName = "tray-ready.json";
inline constexpr std::string_view kFailedBuildName = "failed-build.json";
// The launch environment of the tray the exit offer was made to. It is kept
// in the session's folder, never in the state folder, where an earlier
// build kept it.
inline constexpr std::string_view kTrayEnvironmentName = "tray-environment";
inline constexpr std::string_view kLockName = "lock";
inline constexpr std::string_view kCandidateName = "Candidate.app";
// The build the last commit replaced, kept for one more update.
inline constexpr std::string_view kPreviousName = "Previous.app";
// An older "Previous.app" on its way out during a commit.
inline constexpr std::string_view kRetiredName = "Retired.app";
// A record write's temporary file is this prefix and an upper-case UUID.
inline constexpr std::string_view kTemporaryPrefix = ".record-";

// The largest record read or written; a read takes one byte more to tell.
inline constexpr size_t kMaxRecordBytes = 4095;
// The largest environment a tray environment record keeps.
inline constexpr size_t kMaxTrayEnvironmentBytes = size_t{1} << 20;
// A build identity holds 1 to this many bytes of UTF-8.
inline constexpr size_t kMaxIdentityBytes = 256;

using TimePoint = std::chrono::system_clock::time_point;

// A date as records hold it: seconds since 2001-01-01 00:00:00 UTC.
double ToRecordDate(TimePoint t);

// A UUID in its 36-character text form (either letter case) in upper case;
// nothing for any other text.
std::optional<std::string> CanonicalUUID(std::string_view text);
// A fresh random UUID in upper case.
base::Result<std::string> NewUUID();

// Not empty and at most kMaxIdentityBytes bytes.
bool ValidIdentity(std::string_view identity);

enum class Phase { kStaged, kSwitching, kRollingBack, kCommitted, kDeferred, kRolledBack };

// "staged", "switching", "rollingBack", "committed", "deferred", "rolledBack".
std::string_view PhaseRawValue(Phase phase);
std::optional<Phase> PhaseFromRawValue(std::string_view text);

// A Phase member: its raw value as a JSON string.
struct PhaseForm {
  static void Write(base::JsonWriter& w, Phase phase);
  static base::Status Read(const boost::json::value& in, Phase& out,
                           const base::JsonReadRules& rules);
  static bool Empty(Phase) { return false; }
};

// A UUID member: read in either case and kept in upper case.
struct UUIDCodec {
  static std::string Encode(std::string_view uuid) { return std::string(uuid); }
  static base::Result<std::string> Decode(std::string_view text);
};
using UUIDForm = base::TextForm<UUIDCodec>;

// The journal: while "transaction.json" exists a transaction is open.
//
// The three offer members are all absent (no offer), all present (an open
// offer, phase staged only) or only tray_offer present (an accepted offer).
struct Journal {
  int64_t format = 1;
  Phase phase = Phase::kStaged;
  // Identity of the build installed when the journal was made.
  std::string from;
  // Identity of the candidate build.
  std::string to;
  std::optional<std::string> target_version;
  std::optional<std::string> tray_offer;
  std::optional<double> offer_expires;  // record date
  std::optional<int32_t> offering_worker;
  std::optional<bool> service_enabled;

  // The tray accepted the exit offer and must be reopened once the
  // journal's work is done.
  bool ReopenTray() const { return tray_offer.has_value() && !offer_expires.has_value(); }

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::kRequired;
    using base::Member;
    return base::MemberTable(Member("format", &Journal::format, kRequired),
                             Member("phase", &Journal::phase, PhaseForm{}, kRequired),
                             Member("from", &Journal::from, kRequired),
                             Member("to", &Journal::to, kRequired),
                             Member("targetVersion", &Journal::target_version, kOmitEmpty),
                             Member("trayOffer", &Journal::tray_offer, UUIDForm{}, kOmitEmpty),
                             Member("offerExpires", &Journal::offer_expires, kOmitEmpty),
                             Member("offeringWorker", &Journal::offering_worker, kOmitEmpty),
                             Member("serviceEnabled", &Journal::service_enabled, kOmitEmpty));
  }
};

// What a relaunched tray writes once it is allowed to run.
struct TrayReady {
  std::string token;  // upper-case UUID
  std::string build;
  int32_t pid = 0;

  static constexpr auto JsonMembers() {
    using base::kRequired;
    using base::Member;
    return base::MemberTable(Member("token", &TrayReady::token, UUIDForm{}, kRequired),
                             Member("build", &TrayReady::build, kRequired),
                             Member("pid", &TrayReady::pid, kRequired));
  }
};

// The journal's rules: format 1; from and to differ and are valid
// identities; a staged journal has a target version; an expiry comes with
// a worker and the reverse; an expiry only in phase staged with a token.
// ErrInvalidJournal otherwise.
base::Status CheckJournal(const Journal& journal);

// Decoders of a record's bytes; ErrInvalidJournal for anything that is not
// one JSON object (a JSON string for the failed build) of the record's
// shape, and for a journal that breaks CheckJournal.
base::Result<Journal> DecodeJournal(std::string_view bytes);
base::Result<TrayReady> DecodeTrayReady(std::string_view bytes);
base::Result<std::string> DecodeFailedBuild(std::string_view bytes);

// The compact JSON of a record.
std::string EncodeJournal(const Journal& journal);
std::string EncodeTrayReady(const TrayReady& ready);
std::string EncodeFailedBuild(std::string_view identity);

// A tray's launch environment kept for the offer token in one boot of the
// machine: the upper-case token, a NUL, the boot's id, a NUL, then the
// environment block as /proc shows it ("NAME=value" entries, each ended by
// a NUL). Decoding gives the entries of a record of token and boot, in
// order, empty ones left out; ErrInvalidJournal for a record of another
// token or boot, or of another form.
std::string EncodeTrayEnvironment(std::string_view token, std::string_view boot,
                                  std::string_view environment);
base::Result<std::vector<std::string>> DecodeTrayEnvironment(std::string_view bytes,
                                                             std::string_view token,
                                                             std::string_view boot);

// ErrUnsafeLocation unless the open file is a regular file of the effective
// user with exactly one link and no group or other permission bits.
base::Status VerifyRecordDescriptor(int fd, const std::string& path);

// The bytes of a record file, read without following a final link and
// without blocking: nothing when it does not exist; ErrIo when it cannot be
// opened; ErrUnsafeLocation when it fails VerifyRecordDescriptor;
// ErrInvalidJournal when it is empty or larger than max_bytes; a read
// error as it is.
base::Result<std::optional<std::string>> ReadRecordBytes(const std::string& path,
                                                         size_t max_bytes = kMaxRecordBytes);

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_RECORDS_H_
