// The release the installed app's "check" names for an automatic install:
// the text the service hand-over prints and the scheduled run reads back.
#ifndef PARVEL_APP_UPDATES_AVAILABLE_UPDATE_H_
#define PARVEL_APP_UPDATES_AVAILABLE_UPDATE_H_

#include <cstdint>
#include <string>

#include "internal/base/record.h"

namespace parvel::app::updates {

struct AvailableUpdate {
  std::string version;
  int64_t size = 0;
  // Standard padded base64 of the image's 64-byte signature.
  std::string signature;

  bool operator==(const AvailableUpdate&) const = default;

  static constexpr auto JsonMembers() {
    using base::kRequired;
    using base::Member;
    using A = AvailableUpdate;
    return base::MemberTable(Member("version", &A::version, kRequired),
                             Member("size", &A::size, kRequired),
                             Member("signature", &A::signature, kRequired));
  }
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_AVAILABLE_UPDATE_H_
