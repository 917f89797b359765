/*
 * Downloads a signed update image into a fresh work folder and proves it before handing it out.
 * Prepare drives the run: it sweeps stale folders, creates the folder, and wraps it at once in a
 * VerifiedInAppUpdate whose destructor and termination observer delete it. Fetch sends one HTTP
 * request and feeds the head and body to a Transfer, which records a first-hop redirect, enforces
 * the asset's exact size and writes whole 64 KiB blocks. A redirect is resolved and checked by
 * FollowRedirect before a single second Fetch. Finish, fsync, the Ed25519 check and the image
 * check then run in that order.
 */
#include "app/updates/in_app_update_download.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/updates/in_app_update_disk_image.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/httpclient/client.h"

namespace parvel::app::updates {
namespace {

namespace http = ::parvel::httpclient;
using ::parvel::updates::ReleaseHosts;

// Process-wide registry behind TerminationObservers; mu guards both next and fns, and tokens start
// at 1.
struct Observers {
  std::mutex mu;
  TerminationObservers::Token next = 1;
  std::map<TerminationObservers::Token, std::function<void()>> fns;
};
// Allocated once and never freed, so observers can still be added or removed from destructors that
// run during static teardown.
Observers& TheObservers() {
  static Observers* observers = new Observers;
  return *observers;
}

// Where a first answer redirected to; not a failure of its own.
const base::Error kRedirected("redirected");

// Keeps the cause and adds the transport code, or 0 when none is attached; a refused connection in
// the tests reads "network error 7".
base::Error NetworkError(const base::Error& cause) {
  const auto code = http::TransportCode(cause);
  return base::WrapText(cause, fmt::format("network error {}", code ? *code : 0));
}

// Ok while the context is live; once done, passes on the context's own error, falling back to
// ErrCanceled if Err() reports success.
base::Status Cancelled(const base::Context& ctx) {
  if (!ctx.Done()) return base::Ok();
  base::Status err = ctx.Err();
  return base::Fail(err ? base::ErrCanceled : err.error());
}

// Only these five codes count as redirects; 300 or 304 fall through to the non-200 refusal.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Anchored at both ends, so PartialMatch must match the whole path: the downloads repository's ID
// and a lower-case 8-4-4-4-12 hex UUID. Compiled once and kept for the process.
const RE2& AssetPath() {
  static const RE2* re = new RE2(fmt::format(
      "^/github-production-release-asset/{}/[0-9a-f]{{8}}(-[0-9a-f]{{4}}){{3}}-[0-9a-f]{{12}}$",
      ::parvel::updates::kDownloadsRepositoryID));
  return *re;
}

// One download of the image into fd, counting and writing as the body
// arrives.
class Transfer {
 public:
  // ctx, asset and progress are held by reference, so they must outlive the Transfer, as Prepare's
  // stack frame ensures; reserving one block keeps appends from reallocating.
  Transfer(const base::Context& ctx, const service_client::InAppUpdateAsset& asset, int fd,
           std::string path, const Progress& progress)
      : ctx_(ctx), asset_(asset), fd_(fd), path_(std::move(path)), progress_(progress) {
    buffer_.reserve(kDownloadBlock);
  }

  // The head of one hop: 200 with no or the promised length; on the first
  // hop a redirect is kept for the rule.
  base::Status Head(int status, const std::vector<http::Header>& headers, bool first_hop) {
    // Only the first hop may redirect. Location is kept for Prepare to resolve, and kRedirected
    // stops this reply; a redirect without Location leaves location_ empty, and Prepare then
    // fails.
    if (first_hop && IsRedirectStatus(status)) {
      for (const auto& h : headers) {
        if (EqualsFold(h.name, "Location")) {
          location_ = h.value;
          break;
        }
      }
      return base::Fail(kRedirected);
    }
    // Any other status fails, including 203, 206 and a redirect on the second hop.
    if (status != 200) return base::Fail(ErrInvalidResponse);
    // Only the first Content-Length header is judged; without one the size is enforced by Body and
    // Finish alone.
    for (const auto& h : headers) {
      if (!EqualsFold(h.name, "Content-Length")) continue;
      int64_t length = -1;
      const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
      // The whole value must parse and equal the asset size; from_chars rejects a leading '+' or
      // space, and 300001 for a 300000-byte asset fails before any body arrives.
      if (ec != std::errc() || end != h.value.data() + h.value.size() || length != asset_.Size()) {
        return base::Fail(ErrInvalidResponse);
      }
      break;
    }
    return base::Ok();
  }

  // Copies each chunk into the buffer up to the block boundary and the bytes still owed. For a
  // 1000-byte asset and a 1001-byte chunk, 1000 are taken and the loop's next pass fails on the
  // leftover byte.
  base::Status Body(std::string_view chunk) {
    while (!chunk.empty()) {
      if (received_ >= asset_.Size()) return base::Fail(ErrInvalidResponse);
      const size_t room = std::min<size_t>(kDownloadBlock - buffer_.size(),
                                           static_cast<size_t>(asset_.Size() - received_));
      const size_t take = std::min(room, chunk.size());
      buffer_.append(chunk.substr(0, take));
      received_ += static_cast<int64_t>(take);
      chunk.remove_prefix(take);
      // Writes happen only on full blocks, each preceded by a cancellation check, so cancellation
      // is noticed at most one block late.
      if (buffer_.size() == kDownloadBlock) {
        PARVEL_RETURN_IF_ERROR(Cancelled(ctx_));
        PARVEL_RETURN_IF_ERROR(base::WriteAll(fd_, buffer_, path_));
        buffer_.clear();
        // Progress fires only when a full block ends on a multiple of 512 KiB. A 1,000,000-byte
        // asset reports 0.524288 once, because the next multiple, 1048576, lies beyond its size.
        if (received_ % kProgressStep == 0 && progress_) {
          progress_(static_cast<double>(received_) / static_cast<double>(asset_.Size()));
        }
      }
    }
    return base::Ok();
  }

  // A short body fails here; the tail, which may be empty, is flushed, and nullopt tells the
  // listener the download is complete.
  base::Status Finish() {
    if (received_ != asset_.Size()) return base::Fail(ErrInvalidResponse);
    PARVEL_RETURN_IF_ERROR(base::WriteAll(fd_, buffer_, path_));
    buffer_.clear();
    PARVEL_RETURN_IF_ERROR(Cancelled(ctx_));
    if (progress_) progress_(std::nullopt);
    return base::Ok();
  }

  const std::optional<std::string>& location() const { return location_; }

 private:
  // ASCII case-insensitive match, because HTTP header names ignore case.
  static bool EqualsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  const base::Context& ctx_;
  const service_client::InAppUpdateAsset& asset_;
  int fd_;
  std::string path_;
  const Progress& progress_;
  // Bytes accepted but not yet written; never more than kDownloadBlock.
  std::string buffer_;
  // Counts every accepted byte, written or buffered, and never exceeds the asset size.
  int64_t received_ = 0;
  std::optional<std::string> location_;
};

// One hop: the reply's outcome as Prepare reports it.
base::Status Fetch(const base::Context& ctx, const http::Client& client, const std::string& url,
                   Transfer& transfer, bool first_hop, const DownloadOptions& options) {
  // Identity encoding keeps the received bytes equal to the signed file, so length and signature
  // checks apply to them directly.
  http::Request request;
  request.url = url;
  request.headers = {{"Accept-Encoding", "identity"}};
  request.head_timeout = options.head_limit;
  // Both hops share one Transfer through these reference captures.
  request.on_head = [&](int status, const std::vector<http::Header>& headers) {
    return transfer.Head(status, headers, first_hop);
  };
  request.sink = [&](std::string_view chunk) { return transfer.Body(chunk); };
  auto reply = client.Do(ctx, request);
  // No reply: a malformed request becomes ErrInvalidResponse, a cancellation without a transport
  // code keeps its own error, and everything else becomes a network error.
  if (!reply) {
    if (base::Is(reply.error(), http::ErrRequest)) return base::Fail(ErrInvalidResponse);
    if (ctx.Done() && !http::TransportCode(reply.error())) return base::Fail(reply.error());
    return base::Fail(NetworkError(reply.error()));
  }
  switch (reply->body_state) {
    case http::BodyState::kComplete:
      // A head the check never saw (no body at all) is judged here.
      if (reply->status != 200) {
        // The redirect was seen in full; it is reported as kRedirected only if Head recorded a
        // Location.
        if (first_hop && IsRedirectStatus(reply->status) && transfer.location()) {
          return base::Fail(kRedirected);
        }
        return base::Fail(ErrInvalidResponse);
      }
      return base::Ok();
    // The body passed max_body_bytes, which Prepare sets one byte above the asset size.
    case http::BodyState::kOverCap:
      return base::Fail(ErrInvalidResponse);
    case http::BodyState::kFailed:
      break;
  }
  // A failed body is expected to carry body_error. Transport failures get the network wrapping;
  // any other error passes through unchanged, keeping its kind for base::Is and
  // InAppUpdateErrorOf.
  const base::Error& why = *reply->body_error;
  if (http::TransportCode(why)) return base::Fail(NetworkError(why));
  return base::Fail(why);
}

}  // namespace

TerminationObservers::Token TerminationObservers::Add(std::function<void()> fn) {
  Observers& o = TheObservers();
  std::lock_guard lock(o.mu);
  // Tokens only increase, so a token is never reused for another observer.
  Token token = o.next++;
  o.fns.emplace(token, std::move(fn));
  return token;
}

void TerminationObservers::Remove(Token token) {
  Observers& o = TheObservers();
  std::lock_guard lock(o.mu);
  // Erasing an unknown or already-run token does nothing.
  o.fns.erase(token);
}

void TerminationObservers::NotifyWillTerminate() {
  std::map<Token, std::function<void()>> fns;
  {
    Observers& o = TheObservers();
    std::lock_guard lock(o.mu);
    // The map is swapped out under the lock, and callbacks then run unlocked. Each observer
    // therefore runs at most once, callbacks may call Add or Remove without deadlock, and
    // observers added meanwhile wait for a later notification.
    fns.swap(o.fns);
  }
  for (auto& [token, fn] : fns) fn();
}

// archive_ is built from folder_ after its move, so folder_ must stay declared before archive_.
VerifiedInAppUpdate::VerifiedInAppUpdate(service_client::InAppUpdateAsset asset, TempFolder folder)
    : asset_(std::move(asset)),
      folder_(std::move(folder)),
      archive_(base::JoinPath(folder_.path(), kArchiveName)) {
  // The init-capture copies the path, so the observer never touches this object.
  quit_observer_ = TerminationObservers::Add(
      [directory = folder_.path()] { (void)base::RemoveAll(directory); });
}

VerifiedInAppUpdate::~VerifiedInAppUpdate() {
  // Unregisters before deleting, so a later termination notice does not run for this folder;
  // removal errors are ignored.
  TerminationObservers::Remove(quit_observer_);
  (void)base::RemoveAll(folder_.path());
}

base::Status VerifySignedFile(const std::string& path, int64_t size, std::string_view signature,
                              std::string_view key) {
  // O_NOFOLLOW refuses a symlink at the path, and fstat on the opened descriptor ties the checks
  // to the bytes that get mapped.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  // A zero size is refused before mmap, and key and signature lengths are checked before libsodium
  // reads them.
  if (!S_ISREG(st.st_mode) || st.st_size != size || st.st_size <= 0 ||
      key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return base::Fail(ErrUnverifiedArchive);
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return base::Fail(base::SysError("mmap", path, errno));
  // Detached Ed25519 verification over the whole mapped file; the mapping is released before the
  // result is judged.
  const int verified = crypto_sign_verify_detached(
      reinterpret_cast<const unsigned char*>(signature.data()),
      static_cast<const unsigned char*>(map), length,
      reinterpret_cast<const unsigned char*>(key.data()));
  ::munmap(map, length);
  if (verified != 0) return base::Fail(ErrUnverifiedArchive);
  return base::Ok();
}

base::Status VerifyArchive(const service_client::InAppUpdateAsset& asset,
                           const std::string& archive, std::string_view key) {
  return VerifySignedFile(archive, asset.Size(), asset.Signature(), key);
}

// The host and port are compared as encoded text, so a different port or another spelling of the
// host fails. The query is not checked.
bool FollowRedirect(std::string_view target, const ReleaseHosts& hosts) {
  auto url = boost::urls::parse_uri(target);
  if (!url) return false;
  return url->scheme() == hosts.scheme && url->has_authority() && !url->has_userinfo() &&
         url->encoded_host_and_port() == hosts.release_asset && !url->has_fragment() &&
         RE2::PartialMatch(std::string_view(url->encoded_path()), AssetPath());
}

base::Result<std::shared_ptr<VerifiedInAppUpdate>> Prepare(
    const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
    std::string_view key, const Progress& progress, const DownloadOptions& options) {
  // The steps run in this order: cancellation check, sweep, folder, archive, download, fsync,
  // signature, image check.
  PARVEL_RETURN_IF_ERROR(Cancelled(ctx));
  std::string temp_dir = options.temp_dir;
  if (temp_dir.empty()) {
    PARVEL_ASSIGN_OR_RETURN(temp_dir, UpdateTempDir());
  }
  {
    // Scoped so that a DiskImages created only for the sweep is released before the download
    // starts.
    std::unique_ptr<platform::DiskImages> own;
    platform::DiskImages* images = options.images;
    if (images == nullptr) images = (own = NewDiskImages()).get();
    SweepTempFolders(ctx, temp_dir, *images);
  }
  PARVEL_ASSIGN_OR_RETURN(TempFolder folder, CreateTempFolder(temp_dir, kDownloadFolderPrefix));
  // From here on, dropping the update removes the folder on any failure.
  auto update = std::make_shared<VerifiedInAppUpdate>(asset, std::move(folder));
  // O_EXCL together with the fresh folder ensures the archive is a new file; a creation failure is
  // reported with the ErrInvalidResponse kind.
  base::UniqueFd fd(::open(update->archive().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::WrapKind(ErrInvalidResponse,
                                            base::SysError("create", update->archive(), errno)));

  PARVEL_ASSIGN_OR_RETURN(const ReleaseHosts hosts, ::parvel::updates::CurrentReleaseHosts());
  http::ClientOptions client_options;
  client_options.timeout = options.whole_limit;
  client_options.idle_timeout = options.idle_limit;
  // One byte above the size lets an overlong body surface as kOverCap, not as a silent cut; for
  // 200000 bytes the cap is 200001.
  client_options.max_body_bytes = static_cast<size_t>(asset.Size()) + 1;
  client_options.ca_file = hosts.ca_file;
  // No idle connection is kept between the two hops or after the download.
  client_options.max_idle_connections = 0;
  http::Client client(client_options);

  Transfer transfer(ctx, asset, fd.get(), update->archive(), progress);
  base::Status fetched = Fetch(ctx, client, asset.URL(), transfer, /*first_hop=*/true, options);
  if (!fetched && base::Is(fetched.error(), kRedirected)) {
    if (!transfer.location()) return base::Fail(ErrInvalidResponse);
    // Location may be relative: "/github-production-release-asset/…?q" resolves against the asset
    // URL's scheme and host before FollowRedirect judges it.
    auto base_url = boost::urls::parse_uri(asset.URL());
    auto reference = boost::urls::parse_uri_reference(*transfer.location());
    if (!base_url || !reference) return base::Fail(ErrInvalidResponse);
    boost::urls::url target;
    if (boost::urls::resolve(*base_url, *reference, target).has_error() ||
        !FollowRedirect(target.buffer(), hosts)) {
      return base::Fail(ErrInvalidResponse);
    }
    // The second hop passes first_hop false, so any redirect from the target is refused.
    fetched = Fetch(ctx, client, std::string(target.buffer()), transfer, /*first_hop=*/false,
                    options);
  }
  PARVEL_RETURN_IF_ERROR(fetched);
  PARVEL_RETURN_IF_ERROR(transfer.Finish());
  // Flushed to disk before verification, so the checked bytes are the ones that persist.
  if (::fsync(fd.get()) != 0) return base::Fail(base::SysError("fsync", update->archive(), errno));

  // The signature is checked first, so the image check only ever sees signed bytes.
  PARVEL_RETURN_IF_ERROR(VerifyArchive(asset, update->archive(), key));
  PARVEL_RETURN_IF_ERROR(Cancelled(ctx));
  if (options.check_image) {
    PARVEL_RETURN_IF_ERROR(options.check_image(ctx, update->archive(), asset, key));
  } else {
    // Without a supplied check, the build's code signing is loaded from the root key file, and
    // VerifyApplication examines the image using the same temp folder.
    PARVEL_ASSIGN_OR_RETURN(auto signing, platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
                                              installation::RootPublicKeyFile()));
    std::unique_ptr<platform::DiskImages> own;
    platform::DiskImages* images = options.images;
    if (images == nullptr) images = (own = NewDiskImages()).get();
    PARVEL_RETURN_IF_ERROR(
        VerifyApplication(ctx, *signing, *images, temp_dir, update->archive(), asset, key));
  }
  PARVEL_RETURN_IF_ERROR(Cancelled(ctx));
  return update;
}

}  // namespace parvel::app::updates
