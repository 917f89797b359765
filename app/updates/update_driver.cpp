/*
 * Runs one in-app update cycle on a background thread. `Start` reads version, channel and public
 * key from the host bundle and fills in default signing and disk images. `CheckForUpdates` starts
 * a `jthread` that calls `RunCycle` once `Start` has succeeded. `RunCycle` goes from fetching and
 * verifying the signed feed, filtering and choosing an item and asking the user, to downloading an
 * archive of exact length and verifying its signature, to copying the payload beside the host
 * under a hidden name and proving it, then asking again and swapping it with the host in one
 * atomic rename. `mu_` guards `host_` and `cycle_`; every failure is shown through the user driver
 * and passed to the delegate.
 */
#include "app/updates/update_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <re2/re2.h>

#include "app/updates/build_identity.h"
#include "app/updates/in_app_update_disk_image.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/installer_payload.h"
#include "app/updates/update_profile.h"
#include "app/updates/update_temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/updates/release_feed.h"

namespace parvel::app::updates {
namespace {

namespace http = ::parvel::httpclient;
using ::parvel::updates::AppcastAttribute;
using ::parvel::updates::AppcastItem;
using ::parvel::updates::kAppcastNamespace;

// A field repeated or absent in the feed yields nullptr, so such an item keeps its default for
// that field.
const std::string* Only(const std::vector<std::string>& values) {
  return values.size() == 1 ? &values.front() : nullptr;
}

// The first attribute matching both namespace and local name.
const std::string* Attribute(const std::vector<AppcastAttribute>& attributes,
                             std::string_view space, std::string_view local) {
  for (const AppcastAttribute& a : attributes) {
    if (a.name.space == space && a.name.local == local) return &a.value;
  }
  return nullptr;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A version strictly above another; a text that is not a version is never
// newer.
bool Newer(std::string_view candidate, std::string_view current) {
  // Parses both texts; if either is not a version the answer is false, so a malformed feed version
  // never counts as an update.
  const auto a = VersionParts(candidate);
  const auto b = VersionParts(current);
  return a && b && *a > *b;
}

// One reply of the user driver, given at most once from any thread and
// awaited by the cycle until it comes, the cycle stops, or patience ends
// (then it counts as dismissed).
class ReplyBox {
 public:
  // Only the first choice is kept; later calls from any thread still wake the waiter and change
  // nothing.
  UserDriver::Reply Reply() {
    return [this](UserUpdateChoice choice) {
      std::lock_guard lock(mu_);
      if (!choice_) choice_ = choice;
      cv_.notify_all();
    };
  }
  // Returns on a choice, a stop request or the end of patience; the last two give `kDismiss`.
  UserUpdateChoice Wait(std::stop_token stop, std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, patience, [&] { return choice_.has_value(); });
    return choice_.value_or(UserUpdateChoice::kDismiss);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<UserUpdateChoice> choice_;
};

// How long each user prompt is waited on before it counts as dismissed.
constexpr std::chrono::minutes kReplyPatience{10};

// The uppercase UUID text of a new name.
base::Result<std::string> UpperUUID() {
  // Uppercased so the staged name matches the uppercase hex that `StagedSuffix` requires.
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, base::RandomUUID());
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

// A dot-update marker followed by an 8-4-4-4-12 group of uppercase hex digits, anchored at both
// ends. The pattern is compiled once and never freed.
const RE2& StagedSuffix() {
  static const RE2* re = new RE2(
      "^\\.update-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  return *re;
}

// Gives the owner write permission on every folder of a tree (links are
// not followed): a copy out of an extracted image has none, and its
// folders could not be emptied otherwise.
base::Status OwnerWritable(const std::string& path) {
  std::error_code ec;
  // Adds only the owner write bit and keeps the other mode bits; chmod errors are ignored, and
  // only a walk error is reported.
  auto grant = [](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
      (void)::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
  };
  grant(path);
  // Stops at the first walk error. Directory links are not entered, and their targets are left
  // unchanged.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) grant(it->path());
  }
  if (ec) return base::Fail(base::SysError("walk", path, ec.value()));
  return base::Ok();
}

}  // namespace

// Marks every item verified; `RunCycle` only calls this on a payload that passed
// `VerifiedAppcastPayload`. Items in a foreign namespace are skipped.
std::vector<UpdateItem> FrameworkItems(const std::vector<AppcastItem>& items) {
  std::vector<UpdateItem> out;
  for (const AppcastItem& source : items) {
    if (!source.space.empty()) continue;
    UpdateItem item;
    item.signing_validation_status = SigningValidationStatus::kVerified;
    if (const std::string* c = Only(source.channels)) item.channel = *c;
    if (const std::string* v = Only(source.versions)) item.version_string = *v;
    if (const std::string* d = Only(source.display_versions)) item.display_version_string = *d;
    // The enclosure is taken only when there is one, outside any namespace, with no attribute name
    // repeated; otherwise URL and length stay unset.
    if (source.enclosures.size() == 1 && source.enclosures.front().space.empty()) {
      const auto& attributes = source.enclosures.front().attributes;
      bool repeated = false;
      for (size_t i = 0; i < attributes.size(); ++i) {
        for (size_t j = i + 1; j < attributes.size(); ++j) {
          repeated = repeated || attributes[i].name == attributes[j].name;
        }
      }
      if (!repeated) {
        item.enclosure = attributes;
        if (const std::string* url = Attribute(attributes, "", "url")) item.file_url = *url;
        if (const std::string* length = Attribute(attributes, "", "length")) {
          int64_t n = 0;
          const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
          // The whole text must parse as a positive number: "123" gives 123, while "12x" or "0"
          // leaves the default, which later fails the download check.
          if (ec == std::errc() && end == length->data() + length->size() && n > 0) {
            item.content_length = n;
          }
        }
      }
    }
    item.is_delta_update = source.delta;
    item.is_information_only_update = source.information_only;
    out.push_back(std::move(item));
  }
  return out;
}

// Removes hidden staged copies left beside the host bundle: for "X.app" an entry ".X.app" plus a
// suffix matching `StagedSuffix()`. Only real directories owned by the current user are removed.
void RemoveStagedLeftovers(const std::string& host_bundle) {
  const std::string parent = base::ParentDir(host_bundle);
  const std::string name = base::BaseName(host_bundle);
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  // Names are collected first and removed after `closedir`, so the folder is not changed while it
  // is being read.
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    const std::string prefix = "." + name;
    if (!entry.starts_with(prefix) || !RE2::FullMatch(entry.substr(prefix.size()), StagedSuffix())) {
      continue;
    }
    leftovers.emplace_back(entry);
  }
  ::closedir(d);
  for (const std::string& entry : leftovers) {
    const std::string path = base::JoinPath(parent, entry);
    struct stat st {};
    // `lstat` leaves links unfollowed, so a link or another user's entry with a matching name is
    // skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    // A copy out of an extracted image lacks write bits; give them back
    // before the removal.
    (void)OwnerWritable(path);
    (void)base::RemoveAll(path);
  }
}

UpdateDriver::UpdateDriver(UpdateDriverOptions options, UserDriver& user_driver,
                           UpdaterDelegate& delegate)
    : options_(std::move(options)), user_driver_(user_driver), delegate_(delegate) {}

// The thread is taken out under the lock and destroyed outside it; the `jthread` destructor then
// requests stop and joins.
UpdateDriver::~UpdateDriver() {
  std::jthread cycle;
  {
    std::lock_guard lock(mu_);
    cycle = std::move(cycle_);
  }
  // Joined when it goes out of scope; a cycle never calls back into this.
  if (cycle.joinable() && cycle.get_id() == std::this_thread::get_id()) cycle.detach();
}

// Fails with `ErrUpdaterHost` when the bundle information, channel, version or key is missing.
// Signing and images are filled in only when the options lack them, and `host_` is set last, under
// the lock.
base::Status UpdateDriver::Start() {
  auto info = Information(options_.host_bundle);
  if (!info) return base::Fail(base::WrapKind(ErrUpdaterHost, info.error()));
  const std::string* environment = info->FindString(kUpdateEnvironmentKey);
  const auto channel =
      environment ? service_client::InAppUpdateChannelFromText(*environment) : std::nullopt;
  const auto version = Version(*info);
  if (!channel || !version) return base::Fail(ErrUpdaterHost);
  const auto key = PublicKeyFor(*channel, *info);
  if (!key) return base::Fail(ErrUpdaterHost);
  if (!options_.signing) {
    PARVEL_ASSIGN_OR_RETURN(auto signing, platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
                                              installation::RootPublicKeyFile()));
    options_.signing = std::move(signing);
  }
  if (!options_.images) options_.images = NewDiskImages();
  std::lock_guard lock(mu_);
  host_ = Host{*version, *environment, *key};
  return base::Ok();
}

void UpdateDriver::CheckForUpdates() {
  std::lock_guard lock(mu_);
  // Does nothing before `Start` has set `host_`, or while `cycle_` still holds a thread.
  if (!host_ || cycle_.joinable()) return;
  cycle_ = std::jthread([this](std::stop_token stop) { Cycle(stop); });
}

void UpdateDriver::Step(std::string_view step, std::string_view url) {
  if (options_.on_step) options_.on_step(step, url);
}

// A stop request cancels the context, so pending HTTP requests and the payload copy end early; the
// delegate then gets the status's error or nullopt.
void UpdateDriver::Cycle(std::stop_token stop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
  base::Status status = RunCycle(ctx, stop);
  std::optional<base::Error> error;
  if (!status) error = status.error();
  delegate_.DidFinishUpdateCycle(std::move(error));
}

// Follows at most one redirect. The first reply may redirect to a resolved `Location` that
// `FollowRedirect` accepts for the release hosts; the second must be a complete 200, or the feed
// is unreadable.
base::Result<std::string> UpdateDriver::FetchFeed(const base::Context& ctx,
                                                  const std::string& url) {
  PARVEL_ASSIGN_OR_RETURN(const auto hosts, ::parvel::updates::CurrentReleaseHosts());
  http::Client client({.timeout = options_.feed_limit,
                       .idle_timeout = options_.idle_limit,
                       .max_body_bytes = kFeedMaxBytes,
                       .ca_file = hosts.ca_file,
                       .max_idle_connections = 0});
  std::string target = url;
  for (int hop = 0; hop < 2; ++hop) {
    http::Request request;
    request.url = target;
    request.head_timeout = options_.head_limit;
    auto reply = client.Do(ctx, request);
    if (!reply) return base::Fail(base::WrapKind(ErrFeedUnreadable, reply.error()));
    if (reply->body_state != http::BodyState::kComplete) return base::Fail(ErrFeedUnreadable);
    if (reply->status == 200) return std::move(reply->body);
    const auto location = reply->Get("Location");
    if (hop > 0 || !IsRedirect(reply->status) || !location) return base::Fail(ErrFeedUnreadable);
    auto base_url = boost::urls::parse_uri(target);
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url resolved;
    if (!base_url || !reference || boost::urls::resolve(*base_url, *reference, resolved).has_error() ||
        !FollowRedirect(resolved.buffer(), hosts)) {
      return base::Fail(ErrFeedUnreadable);
    }
    target = std::string(resolved.buffer());
  }
  return base::Fail(ErrFeedUnreadable);
}

base::Status UpdateDriver::RunCycle(const base::Context& ctx, std::stop_token stop) {
  Host host;
  {
    std::lock_guard lock(mu_);
    // A copy, so the rest of the cycle runs without the lock.
    host = *host_;
  }
  RemoveStagedLeftovers(options_.host_bundle);
  user_driver_.ShowUserInitiatedUpdateCheck([] {});

  // The feed.
  Step("feed");
  const std::string feed_url = delegate_.FeedURL();
  const std::set<std::string> channels = delegate_.AllowedChannels();
  // Shows the error to the user and returns it as the cycle's failure.
  auto fail = [&](const base::Error& error) {
    user_driver_.ShowUpdaterError(error, [] {});
    return base::Fail(error);
  };
  auto body = FetchFeed(ctx, feed_url);
  if (!body) return fail(body.error());
  const auto payload = ::parvel::updates::VerifiedAppcastPayload(host.key, *body);
  if (!payload) return fail(ErrFeedUnsigned);
  auto parsed = ::parvel::updates::ParseAppcast(*payload);
  if (!parsed) return fail(parsed.error());
  std::vector<UpdateItem> items;
  for (UpdateItem& item : FrameworkItems(*parsed)) {
    // Items without a channel are always kept; items with a channel only if the delegate allows
    // it.
    if (!item.channel || channels.contains(*item.channel)) items.push_back(std::move(item));
  }

  // The choice.
  const std::optional<UpdateItem> best = delegate_.BestValidUpdate(items);
  // The delegate's pick must be strictly newer than the host version, or the cycle ends with
  // `ErrNoUpdateFound`.
  if (!best || !Newer(best->version_string, host.version)) {
    user_driver_.ShowUpdateNotFound(ErrNoUpdateFound, [] {});
    return base::Fail(ErrNoUpdateFound);
  }
  Step("found");
  ReplyBox found;
  user_driver_.ShowUpdateFound(*best, UpdateState{}, found.Reply());
  // Any answer other than install, including a stop or the end of patience, dismisses the prompt
  // and ends the cycle without an error.
  if (found.Wait(stop, kReplyPatience) !=
      UserUpdateChoice::kInstall) {
    user_driver_.DismissUpdateInstallation();
    return base::Ok();
  }
  (void)delegate_.ShouldDownloadReleaseNotes(*best);

  // The download, only from where the delegate's request points.
  DownloadRequest request{best->file_url.value_or(""),
                          RequestCachePolicy::kUseProtocolCachePolicy};
  // The delegate may change the URL and cache policy; only `request` is used from here on.
  delegate_.WillDownloadUpdate(*best, request);
  Step("download", request.url);
  user_driver_.ShowDownloadInitiated([] {});
  // The signature is the appcast-namespace `edSignature` attribute, decoded from base64 with 64 as
  // the size argument; without an enclosure there is none.
  const auto signature =
      best->enclosure
          ? [&]() -> std::optional<std::string> {
              const std::string* text = Attribute(*best->enclosure, kAppcastNamespace, "edSignature");
              if (text == nullptr) return std::nullopt;
              return ::parvel::updates::DecodeAppcastBase64(*text, 64);
            }()
          : std::nullopt;
  // The item's own channel wins; otherwise the host's is used.
  const auto channel = best->channel ? service_client::InAppUpdateChannelFromText(*best->channel)
                                     : service_client::InAppUpdateChannelFromText(host.channel);
  if (!signature || best->content_length <= 0 || !channel) return fail(ErrUpdateDownload);
  std::string temp_dir = options_.temp_dir;
  if (temp_dir.empty()) {
    auto dir = UpdateTempDir();
    if (!dir) return fail(dir.error());
    temp_dir = *dir;
  }
  auto folder = CreateTempFolder(temp_dir, kDownloadFolderPrefix);
  if (!folder) return fail(folder.error());
  // Removes the download folder on every return past this point.
  struct Remove {
    std::string path;
    ~Remove() { (void)base::RemoveAll(path); }
  } remove_folder{folder->path()};
  const std::string archive = base::JoinPath(folder->path(), kArchiveName);
  {
    // `O_EXCL` and `O_NOFOLLOW` make the archive a new file, never reached through a link.
    base::UniqueFd fd(
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(base::SysError("create", archive, errno));
    // One byte over the announced length is allowed through, so an oversized body is caught by the
    // exact count below.
    http::Client client({.timeout = options_.download_limit,
                         .idle_timeout = options_.idle_limit,
                         .max_body_bytes = static_cast<size_t>(best->content_length) + 1,
                         .max_idle_connections = 0});
    http::Request get;
    get.url = request.url;
    get.head_timeout = options_.head_limit;
    get.headers = {{"Accept-Encoding", "identity"}};
    if (request.cache_policy == RequestCachePolicy::kReloadIgnoringLocalCache) {
      get.headers.push_back({"Cache-Control", "no-cache"});
    }
    uint64_t received = 0;
    // A non-200 head aborts before any body byte is written.
    get.on_head = [&](int status, const std::vector<http::Header>&) -> base::Status {
      if (status != 200) return base::Fail(ErrUpdateDownload);
      user_driver_.ShowDownloadDidReceiveExpectedContentLength(
          static_cast<uint64_t>(best->content_length));
      return base::Ok();
    };
    get.sink = [&](std::string_view chunk) -> base::Status {
      PARVEL_RETURN_IF_ERROR(base::WriteAll(fd.get(), chunk, archive));
      received += chunk.size();
      user_driver_.ShowDownloadDidReceiveData(chunk.size());
      return base::Ok();
    };
    auto reply = client.Do(ctx, get);
    if (!reply) return fail(base::WrapKind(ErrUpdateDownload, reply.error()));
    // Declared length 1000 with 999 or 1001 bytes received fails here.
    if (reply->status != 200 || reply->body_state != http::BodyState::kComplete ||
        received != static_cast<uint64_t>(best->content_length)) {
      return fail(reply->body_error ? base::WrapKind(ErrUpdateDownload, *reply->body_error)
                                    : ErrUpdateDownload);
    }
    // Synced before verification, so the verified bytes are those on disk.
    if (::fsync(fd.get()) != 0) return fail(base::SysError("fsync", archive, errno));
  }
  // Nothing is attached before every byte is proven.
  if (auto verified = VerifySignedFile(archive, best->content_length, *signature, host.key);
      !verified) {
    return fail(verified.error());
  }
  if (ctx.Done()) return fail(ErrUpdateCancelled);

  // The copy beside the host, proven.
  user_driver_.ShowDownloadDidStartExtractingUpdate();
  auto uuid = UpperUUID();
  if (!uuid) return fail(uuid.error());
  const std::string parent = base::ParentDir(options_.host_bundle);
  // Hidden name in the host's own folder, so the copy and the host are on one filesystem for the
  // exchange.
  const std::string copy_name =
      "." + base::BaseName(options_.host_bundle) + std::string(kStagedCopyMarker) + *uuid;
  const std::string copy = base::JoinPath(parent, copy_name);
  // Restores write bits and removes the path on every return; after the exchange that path holds
  // the old build.
  struct RemoveCopy {
    std::string path;
    bool keep = false;
    ~RemoveCopy() {
      if (keep) return;
      (void)OwnerWritable(path);
      (void)base::RemoveAll(path);
    }
  } remove_copy{copy};
  {
    // The copy gets its own time limit on top of the cycle's cancellation.
    auto [copy_ctx, cancel_copy] = base::Context::WithTimeout(ctx, options_.copy_limit);
    if (auto copied = CopyPayloadOut(copy_ctx, *options_.images, temp_dir, archive, copy);
        !copied) {
      cancel_copy();
      return fail(copied.error());
    }
    cancel_copy();
  }
  // A copy its own lifecycle refuses is never offered: once exchanged it
  // could neither start its service nor give way to another build.
  if (auto proven = ProveRelease(*options_.signing, parent, copy_name, best->version_string,
                                 *channel, host.key);
      !proven) {
    return fail(proven.error());
  }
  user_driver_.ShowExtractionReceivedProgress(1.0);
  Step("staged");

  ReplyBox ready;
  user_driver_.ShowReadyToInstallAndRelaunch(ready.Reply());
  if (ready.Wait(stop, kReplyPatience) != UserUpdateChoice::kInstall) {
    user_driver_.DismissUpdateInstallation();
    return base::Ok();
  }
  // A stop during the second prompt ends here, before anything is exchanged.
  if (ctx.Done()) return fail(ErrUpdateCancelled);

  // One atomic step: the old build or the new one is in place, never a mix.
  (void)OwnerWritable(copy);
  const auto relaunch_at_exit = [this](bool on) {
    if (options_.relaunch_at_exit) options_.relaunch_at_exit(on);
  };
  // Asked before the exchange: the app's installation watch may quit it on
  // seeing the new executable before the terminate below gets there.
  relaunch_at_exit(true);
  // `RENAME_EXCHANGE` swaps the two existing paths in one step, so the host path always names a
  // complete build.
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, options_.host_bundle.c_str(),
                  RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // On a failed exchange the relaunch request is withdrawn again.
    relaunch_at_exit(false);
    return fail(
        base::WrapKind(ErrUpdateInstall, base::SysError("exchange", options_.host_bundle, err)));
  }
  {
    // Syncing the folder makes the exchange durable.
    base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
  }
  Step("exchanged");
  // The copy's name now holds the old build; the guard removes it.
  auto terminate = [this] {
    if (options_.terminate_host) options_.terminate_host();
  };
  // Called directly, and passed again as the installing prompt's reply.
  terminate();
  user_driver_.ShowInstallingUpdate(false, terminate);
  user_driver_.ShowUpdateInstalledAndRelaunched(true, [] {});
  return base::Ok();
}

}  // namespace parvel::app::updates
