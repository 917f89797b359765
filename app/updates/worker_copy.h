// The background updater's private copy of the app, "Worker.app" in the
// update workspace: made from the installed app, proven to be the same
// build, and put in place in one atomic rename, so an interrupted
// preparation leaves the previous copy in place and at most a stray
// "Worker.next.app" that the next preparation removes.
#ifndef PARVEL_APP_UPDATES_WORKER_COPY_H_
#define PARVEL_APP_UPDATES_WORKER_COPY_H_

#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/updates/worker_places.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"

namespace parvel::app::updates {

// Makes places.worker from places.installed for channel and its 32-byte
// update key. With replacing the new copy is exchanged with the existing
// one (which is then removed); without, there must be none. Fails with the
// copier's error, or ErrPreflight for every other refusal.
base::Status PrepareWorker(platform::CodeSigning& signing, const WorkerPlaces& places,
                           service_client::InAppUpdateChannel channel, std::string_view key,
                           bool replacing);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_WORKER_COPY_H_
