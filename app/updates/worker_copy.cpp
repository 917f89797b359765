#include "app/updates/worker_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "app/updates/build_identity.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/context.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::updates {
namespace {

// The steps after the copy began; the caller removes the partial copy when
// one fails.
base::Status PlaceCopy(platform::CodeSigning& signing, const WorkerPlaces& places,
                       service_client::InAppUpdateChannel channel, std::string_view key,
                       bool replacing) {
  const std::string next = places.WorkerNext();
  PARVEL_RETURN_IF_ERROR(base::CopyBundle(base::Context::Background(), places.installed, next));
  auto installed_identity = Identity(signing, places.installed, channel, key);
  auto next_identity = Identity(signing, next, channel, key);
  if (!installed_identity || !next_identity || *installed_identity != *next_identity) {
    return base::Fail(ErrPreflight);
  }
  if (LayoutVersion(next) != 1) return base::Fail(ErrPreflight);
  // Only an atomic rename may touch Worker.app: no copy-then-delete
  // fallback that a crash could leave half done.
  const unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, places.worker.c_str(), flags) != 0) {
    return base::Fail(ErrPreflight);
  }
  base::UniqueFd dir(::open(places.workspace.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return base::Fail(ErrPreflight);
  return {};
}

}  // namespace

base::Status PrepareWorker(platform::CodeSigning& signing, const WorkerPlaces& places,
                           service_client::InAppUpdateChannel channel, std::string_view key,
                           bool replacing) {
  const std::string next = places.WorkerNext();
  PARVEL_RETURN_IF_ERROR(RemoveOwnedArtifact(next));
  auto placed = PlaceCopy(signing, places, channel, key, replacing);
  // After an exchange this is the previous worker; after a failure, the
  // partial copy.
  (void)RemoveOwnedArtifact(next);
  return placed;
}

}  // namespace parvel::app::updates
