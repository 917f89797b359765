// parvel-release: makes a newer release of a staged app for tests; never
// installed.
//
//   parvel-release make --from APP --version V --out DIR [--origin O]
//                       [--key-dir K] --control-plane URL [--defect NAME]
//     DIR/installed/Parvel Desktop APP.app
//         APP with the feed of O, signed again: the old build to install.
//     DIR/site/<repository>/releases/download/<ch>-v<V>/Parvel-<V>-<arch>.dmg
//         squashfs image of "Install Parvel.app" (the one staged beside APP,
//         else a signed stand-in) and "Payload/Parvel Desktop APP.app" (APP
//         at version V, feed of O, stripped, signed again).
//     DIR/site/<repository>/releases/download/<ch>-updates/appcast.xml
//         one item for the image, signed with K/appcast.key.
//     DIR/release.json
//         {"channel","version","url","size","ed_signature","public_key",
//          "identity","installed_identity"}
//     DIR may exist, without a release in it. K defaults to the build's
//     keys; without O the feed is the built-in
//     one. --control-plane puts PARVEL_CONTROL_PLANE_URL in both copies'
//     service launch agent: a release whose service names none is one
//     that the app's own lifecycle refuses, and is made only as a defect.
//     --defect spoils the signed payload:
//       payload-symlink       the payload app is a link to a signed app
//                             elsewhere in the image
//       service-key-unpadded  the service's update key without '=' fill
//       other-channel         the app's profile names another channel
//       service-version       the service keeps APP's version
//       no-control-plane      the payload's service agent names no control
//                             plane (--control-plane then goes to the
//                             installed copy only, and may be left out)
//   parvel-release appcast --key-dir K --items JSON --out FILE
//     A signed appcast of the items (a JSON array of {channel, version,
//     display_version, arch, url, length, ed_signature, delta,
//     information_only}).
//
// Exit status: 0 done; 1 failed (the reason on standard error); 2 bad usage.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/updates/build_identity.h"
#include "app/updates/update_profile.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/linux/code_signature.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/updates/release_feed.h"
#include "internal/xml/document.h"
#include "tests/fakes/release_feed.h"
#include "tests/tools/bundle_path.h"
#include "tests/tools/release_record.h"
#include "tests/tools/tool_args.h"

namespace {

using namespace parvel;
using app::service_client::InAppUpdateChannel;

constexpr const char* kUsage =
    "usage: parvel-release make --from APP --version V --out DIR [--origin O] [--key-dir K]\n"
    "                           --control-plane URL\n"
    "                           [--defect payload-symlink|service-key-unpadded|other-channel|"
    "service-version|no-control-plane]\n"
    "       parvel-release appcast --key-dir K --items JSON --out FILE\n";

// One name is used for the installed copy, for the payload inside the image and for the
// payload-symlink target.
constexpr std::string_view kAppName = "Parvel Desktop APP.app";
constexpr std::string_view kInstallerName = "Install Parvel.app";
constexpr std::string_view kInstallerIdentifier = "com.parvel.app.disk-installer";
// Paths inside an app bundle, joined to an app's root; the reporter is also one of the three
// signed and stripped code objects.
constexpr std::string_view kReporter = "Contents/Helpers/ParvelOutcomeReporter";
constexpr std::string_view kAgentPlist = "Contents/Library/LaunchAgents/com.parvel.app.agent.plist";
// objcopy and mksquashfs take seconds on a whole app; the limit only ends a
// hung tool.
constexpr auto kToolLimit = std::chrono::minutes(5);

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Die(const base::Error& err) {
  std::fprintf(stderr, "parvel-release: %s\n", err.Text().c_str());
  return 1;
}

// Only success or failure is kept; the capped output is discarded. The five-minute timeout and the
// caps bound a hung or noisy objcopy or mksquashfs.
base::Status Run(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.timeout = kToolLimit;
  options.max_stderr = 8192;
  options.max_stdout = 1 << 20;
  auto run = base::RunCommand(base::Context::Background(), program, args, options);
  if (!run) return base::Fail(run.error());
  return base::Ok();
}

// The top dictionary of a plist file, edited in place.
class PlistFile {
 public:
  // The file is read without following a symlink and parsed with DOCTYPE handling, since plists
  // carry one. Only a root of the form plist, then dict is accepted; anything else fails before an
  // edit can run.
  static base::Result<PlistFile> Open(const std::string& path) {
    PlistFile file;
    file.path_ = path;
    auto text = base::ReadFileNoFollow(path);
    if (!text || !xml::Load(*text, pugi::parse_default | pugi::parse_doctype,
                            pugi::encoding_auto, file.doc_)) {
      return base::Fail("cannot read the plist " + path);
    }
    file.dict_ = file.doc_.child("plist").child("dict");
    if (!file.dict_) return base::Fail("no dictionary in " + path);
    return file;
  }

  // The value element after key, made when missing.
  pugi::xml_node Value(std::string_view key) {
    // Scans the top dictionary's key elements and returns the sibling after the first one whose
    // text matches and has a sibling. With no match it appends a key and an empty string element,
    // so a later setter fills a fresh entry, e.g. Value("CFBundleVersion") on a dict without it
    // adds that key with an empty string.
    for (pugi::xml_node k = dict_.child("key"); k; k = k.next_sibling("key")) {
      if (k.text().get() == key) {
        pugi::xml_node value = k.next_sibling();
        if (value) return value;
      }
    }
    dict_.append_child("key").text().set(std::string(key).c_str());
    return dict_.append_child("string");
  }

  // The value element is renamed and emptied, so an earlier integer or dict value under key
  // becomes a plain string.
  void SetString(std::string_view key, std::string_view text) {
    pugi::xml_node value = Value(key);
    value.set_name("string");
    value.remove_children();
    value.text().set(std::string(text).c_str());
  }

  // A non-string value reads as empty; a missing key is created by Value as a side effect,
  // reaching disk only if Save runs.
  std::string String(std::string_view key) {
    pugi::xml_node value = Value(key);
    return value.name() == std::string_view("string") ? value.text().get() : "";
  }

  // key's dictionary gets name = text.
  void SetInDictionary(std::string_view key, std::string_view name, std::string_view text) {
    // Removing name first keeps the dictionary to one entry for name; the new pair goes at its
    // end.
    pugi::xml_node dict = RemoveFromDictionary(key, name);
    dict.append_child("key").text().set(std::string(name).c_str());
    dict.append_child("string").text().set(std::string(text).c_str());
  }

  // key's dictionary loses name; the dictionary.
  pugi::xml_node RemoveFromDictionary(std::string_view key, std::string_view name) {
    // Value creates the key when missing, so even a removal leaves key holding a (possibly empty)
    // dict. Only the first entry for name and the element after it are removed.
    pugi::xml_node dict = Value(key);
    dict.set_name("dict");
    for (pugi::xml_node k = dict.child("key"); k; k = k.next_sibling("key")) {
      if (k.text().get() == name) {
        dict.remove_child(k.next_sibling());
        dict.remove_child(k);
        break;
      }
    }
    return dict;
  }

  base::Status Save() {
    if (!doc_.save_file(path_.c_str(), "  ")) return base::Fail("cannot write " + path_);
    return base::Ok();
  }

 private:
  std::string path_;
  pugi::xml_document doc_;
  pugi::xml_node dict_;
};

// The file is written only after the whole edit runs and only through Save; a failed Open leaves
// it untouched.
base::Status EditPlist(const std::string& path,
                       const std::function<void(PlistFile&)>& edit) {
  PARVEL_ASSIGN_OR_RETURN(PlistFile plist, PlistFile::Open(path));
  edit(plist);
  return plist.Save();
}

// All four files in dir are required: root.pub verifies signatures, team.key and team.cert sign
// code, appcast.key signs feeds and images.
struct Keys {
  std::string dir;
  std::string root_public;
  base::SecretBytes team;
  platform::linux_os::TeamCertificate certificate;
  base::SecretBytes feed;  // libsodium's secret key: seed, then public key

  static base::Result<Keys> Read(const std::string& dir) {
    Keys keys;
    keys.dir = dir;
    PARVEL_ASSIGN_OR_RETURN(keys.root_public,
                            platform::linux_os::ReadPublicKeyFile(base::JoinPath(dir, "root.pub")));
    PARVEL_ASSIGN_OR_RETURN(keys.team, platform::linux_os::ReadSecretKeyFile(
                                           base::JoinPath(dir, "team.key")));
    PARVEL_ASSIGN_OR_RETURN(keys.certificate, platform::linux_os::ReadCertificateFile(
                                                  base::JoinPath(dir, "team.cert")));
    PARVEL_ASSIGN_OR_RETURN(keys.feed, platform::linux_os::ReadSecretKeyFile(
                                           base::JoinPath(dir, "appcast.key")));
    return keys;
  }
  // libsodium's 64-byte secret key holds the 32-byte seed and then the 32-byte public key, so
  // bytes 32 to 63 are the public key.
  std::string FeedPublic() const { return std::string(feed.view().substr(32)); }

  // An Ed25519 detached signature, crypto_sign_BYTES (64) raw bytes; callers Base64-encode it for
  // records or hand it to the appcast footer.
  std::string Sign(std::string_view bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), reinterpret_cast<const unsigned char*>(feed.view().data()));
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }
};

// The identifier a code object was signed with, so a copy is signed as the
// original was.
base::Result<std::string> IdentifierOf(const std::string& path, const Keys& keys) {
  // The original must verify against the root public key, so an unsigned or foreign-signed APP
  // fails here before any copy is made.
  PARVEL_ASSIGN_OR_RETURN(const platform::SigningInfo info,
                          platform::linux_os::VerifyCode(path, keys.root_public));
  return info.identifier;
}

// Signs the reporter, the service and the app, inner code first: the outer
// signature seals it.
base::Status SignApp(const std::string& app, const std::map<std::string, std::string>& ids,
                     const Keys& keys) {
  // ids must hold an entry for the reporter, the service bundle and "" (the app root); Make fills
  // it from the same three paths, and at() throws on a missing one.
  for (const std::string& rel :
       {std::string(kReporter), std::string(app::updates::kServiceBundle), std::string()}) {
    const std::string path = rel.empty() ? app : base::JoinPath(app, rel);
    PARVEL_RETURN_IF_ERROR(
        platform::linux_os::SignCode(path, ids.at(rel), keys.team, keys.certificate));
  }
  return base::Ok();
}

// Debug information is kept beside the build, never shipped: a user
// downloads every byte of a release.
base::Status Strip(const std::string& app) {
  // Stripping rewrites the binaries, so it runs before SignApp in Make; stripping after signing
  // would break the signatures.
  for (const std::string& rel : {std::string("Contents/MacOS/Parvel"), std::string(kReporter),
                                std::string(app::updates::kServiceBundle) +
                                    "/Contents/MacOS/ParvelService"}) {
    PARVEL_RETURN_IF_ERROR(Run("/usr/bin/objcopy", {"--strip-debug", base::JoinPath(app, rel)}));
  }
  return base::Ok();
}

base::Status SetFeed(const std::string& app, const std::string& feed) {
  return EditPlist(base::JoinPath(app, "Contents/Info.plist"), [&](PlistFile& p) {
    p.SetString(app::updates::kFeedURLKey, feed);
  });
}

// The control plane the app's service agent names; with an empty url, none.
base::Status SetControlPlane(const std::string& app, const std::string& url) {
  // Edits the service launch agent's EnvironmentVariables dictionary; an empty url removes the
  // variable but still leaves the dictionary in place.
  return EditPlist(base::JoinPath(app, kAgentPlist), [&](PlistFile& p) {
    if (url.empty()) {
      p.RemoveFromDictionary("EnvironmentVariables", "PARVEL_CONTROL_PLANE_URL");
    } else {
      p.SetInDictionary("EnvironmentVariables", "PARVEL_CONTROL_PLANE_URL", url);
    }
  });
}

// Both version keys get the same value; Make calls this on the payload app and, separately, on its
// service bundle.
base::Status SetVersion(const std::string& bundle, const std::string& version) {
  return EditPlist(base::JoinPath(bundle, "Contents/Info.plist"), [&](PlistFile& p) {
    p.SetString("CFBundleShortVersionString", version);
    p.SetString("CFBundleVersion", version);
  });
}

// A signed bundle where the build has staged no installer of its own.
base::Status StandInInstaller(const std::string& bundle, const Keys& keys) {
  // Writes a minimal bundle: an Info.plist naming kInstallerIdentifier and the executable, and a
  // script that only writes to standard error and exits 0, then signs the whole bundle.
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::JoinPath(bundle, "Contents/MacOS"), 0755));
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(
      base::JoinPath(bundle, "Contents/Info.plist"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>" +
          std::string(kInstallerIdentifier) +
          "</string>\n  <key>CFBundleExecutable</key>\n  <string>ParvelDiskInstaller</string>\n"
          "</dict>\n</plist>\n",
      {.mode = 0644}));
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(
      base::JoinPath(bundle, "Contents/MacOS/ParvelDiskInstaller"),
      "#!/bin/sh\necho 'Install Parvel stand-in' >&2\nexit 0\n", {.mode = 0755}));
  return platform::linux_os::SignCode(bundle, kInstallerIdentifier, keys.team, keys.certificate);
}

// An empty string means the flag was not given; an empty defect means none.
struct MakeArgs {
  std::string from, version, out, origin, key_dir, control_plane, defect;
};

std::string OtherChannel(InAppUpdateChannel channel) {
  // Any channel other than dev maps to dev: dev gives "uat", uat gives "dev".
  return channel == InAppUpdateChannel::kDev ? "uat" : "dev";
}

base::Result<std::string> IdentityOf(const std::string& app, InAppUpdateChannel channel,
                                     const Keys& keys) {
  // The signing check is built from the same root.pub that verified the original, and the identity
  // ties the app to channel and the feed's public key.
  PARVEL_ASSIGN_OR_RETURN(auto signing,
                          platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
                              base::JoinPath(keys.dir, "root.pub")));
  return app::updates::Identity(*signing, app, channel, keys.FeedPublic());
}

std::string SignedAppcast(const Keys& keys, const std::vector<fakes::FeedItem>& items) {
  // The signature covers exactly the XML bytes, and the footer carries it with the signed length,
  // so the footer itself is outside what is signed.
  const std::string xml = fakes::Appcast(items);
  return xml + fakes::AppcastFooter(keys.Sign(xml), xml.size());
}

base::Status WriteNew(const std::string& path, std::string_view data) {
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(path), 0755));
  return base::WriteFileAtomic(path, data, {.mode = 0644});
}

base::Result<std::string> URLPath(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = scheme == std::string::npos ? scheme : url.find('/', scheme + 3);
  if (path == std::string::npos) return base::Fail("no path in " + url);
  return url.substr(path + 1);
}

int Make(const MakeArgs& a) {
  static const std::set<std::string> kDefects = {"",
                                                  "payload-symlink",
                                                  "service-key-unpadded",
                                                  "other-channel",
                                                  "service-version",
                                                  "no-control-plane"};
  // The empty string in kDefects stands for no defect; the version must also split into parts as
  // VersionParts expects.
  if (!kDefects.contains(a.defect) || !app::updates::VersionParts(a.version)) return Usage();
  const bool no_control_plane = a.defect == "no-control-plane";
  // A control plane may only be left out when the payload is meant to lack one.
  if (a.control_plane.empty() && !no_control_plane) {
    std::fputs(
        "parvel-release: a release names its control plane (--control-plane URL); one that "
        "names none is asked for with --defect no-control-plane\n",
        stderr);
    return Usage();
  }
  const std::string from = tools::BundlePath(a.from);
  const std::string out = tools::BundlePath(a.out);
  auto keys = Keys::Read(a.key_dir);
  if (!keys) return Die(keys.error());

  // Addresses the way the code forms them for this origin.
  base::ScopedEnv origin(updates::kReleaseTestOriginVariable.data(),
                        a.origin.empty() ? std::nullopt : std::optional<std::string>(a.origin));
  // Origin is set (or unset) for the rest of Make, so Feed and DmgURL below form addresses for
  // that origin; bad hosts for it fail here, before any file is touched.
  if (auto hosts = updates::CurrentReleaseHosts(); !hosts) return Die(hosts.error());

  auto info = platform::linux_os::ReadPlist(base::JoinPath(from, "Contents/Info.plist"));
  if (!info) return Die(info.error());
  const std::string* channel_text = info->FindString(app::updates::kUpdateEnvironmentKey);
  const auto channel = channel_text == nullptr
                           ? std::nullopt
                           : app::service_client::InAppUpdateChannelFromText(*channel_text);
  if (!channel) return Die(base::Error("the app names no update channel"));
  // The old version is kept for the service-version defect, which gives it back to the payload's
  // service.
  const auto old_version = app::updates::Version(*info);
  if (!old_version) return Die(base::Error("the app has no version"));
  auto feed = app::service_client::Feed(*channel);
  auto url = app::service_client::DmgURL(*channel, a.version);
  if (!feed || !url) return Die(base::Error("no release address for this origin"));

  // Identifiers are read from the original before any copy, keyed by the same relative paths
  // SignApp uses, "" being the app itself.
  std::map<std::string, std::string> ids;
  for (const std::string& rel : {std::string(kReporter), std::string(app::updates::kServiceBundle),
                                std::string()}) {
    auto id = IdentifierOf(rel.empty() ? from : base::JoinPath(from, rel), *keys);
    if (!id) return Die(base::Wrap(id.error(), "the app's signature"));
    ids[rel] = *id;
  }

  // DIR may hold other things (a server's test CA); never a release.
  for (const std::string name : {"installed", "image", "release.json"}) {
    // A failed existence check counts as existing, so the tool stops rather than write over
    // something it could not see. Only these three names are checked.
    if (auto exists = base::Exists(base::JoinPath(out, name)); !exists || *exists) {
      return Die(base::Error(base::JoinPath(out, name) + " exists already"));
    }
  }
  const auto ctx = base::Context::Background();
  const std::string installed = base::JoinPath(out, "installed/" + std::string(kAppName));
  const std::string root = base::JoinPath(out, "image");
  const std::string payload = base::JoinPath(root, "Payload/" + std::string(kAppName));
  const std::string service = base::JoinPath(payload, app::updates::kServiceBundle);
  // The installed copy is edited and signed first, then the payload: edits, then Strip, then
  // signing, so every change is sealed. The payload-symlink move runs after signing and so leaves
  // a signed app intact elsewhere.
  auto step = [&]() -> base::Status {
    PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(installed), 0755));
    PARVEL_RETURN_IF_ERROR(base::CopyBundle(ctx, from, installed));
    PARVEL_RETURN_IF_ERROR(SetFeed(installed, *feed));
    if (!a.control_plane.empty()) {
      PARVEL_RETURN_IF_ERROR(SetControlPlane(installed, a.control_plane));
    }
    PARVEL_RETURN_IF_ERROR(SignApp(installed, ids, *keys));

    PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(payload), 0755));
    PARVEL_RETURN_IF_ERROR(base::CopyBundle(ctx, from, payload));
    PARVEL_RETURN_IF_ERROR(SetFeed(payload, *feed));
    // With the no-control-plane defect the empty url removes the variable from the payload only;
    // the installed copy keeps any --control-plane given.
    PARVEL_RETURN_IF_ERROR(SetControlPlane(payload, no_control_plane ? "" : a.control_plane));
    PARVEL_RETURN_IF_ERROR(SetVersion(payload, a.version));
    PARVEL_RETURN_IF_ERROR(SetVersion(service, a.defect == "service-version" ? *old_version
                                                                             : a.version));
    if (a.defect == "service-key-unpadded") {
      // Trims only trailing '=' fill: a Base64 key ending "==" loses both characters and the rest
      // stays.
      PARVEL_RETURN_IF_ERROR(
          EditPlist(base::JoinPath(service, "Contents/Info.plist"), [](PlistFile& p) {
            std::string key = p.String(app::updates::kPublicKeyKey);
            while (key.ends_with('=')) key.pop_back();
            p.SetString(app::updates::kPublicKeyKey, key);
          }));
    }
    if (a.defect == "other-channel") {
      PARVEL_RETURN_IF_ERROR(
          EditPlist(base::JoinPath(payload, "Contents/Info.plist"), [&](PlistFile& p) {
            p.SetString(app::updates::kUpdateEnvironmentKey, OtherChannel(*channel));
          }));
    }
    PARVEL_RETURN_IF_ERROR(Strip(payload));
    PARVEL_RETURN_IF_ERROR(SignApp(payload, ids, *keys));
    if (a.defect == "payload-symlink") {
      const std::string elsewhere = base::JoinPath(root, "Elsewhere");
      PARVEL_RETURN_IF_ERROR(base::MakeDirs(elsewhere, 0755));
      // The link is relative, so from the Payload folder "../Elsewhere/<name>" resolves inside the
      // image wherever it is mounted.
      if (::rename(payload.c_str(), base::JoinPath(elsewhere, kAppName).c_str()) != 0 ||
          ::symlink(("../Elsewhere/" + std::string(kAppName)).c_str(), payload.c_str()) != 0) {
        return base::Fail(base::SysError("payload link", errno));
      }
    }
    // The installer is looked up beside APP, not inside it.
    const std::string staged_installer =
        base::JoinPath(base::ParentDir(from), kInstallerName);
    const std::string installer = base::JoinPath(root, kInstallerName);
    PARVEL_ASSIGN_OR_RETURN(const bool have_installer, base::Exists(staged_installer));
    if (have_installer) {
      PARVEL_RETURN_IF_ERROR(base::CopyBundle(ctx, staged_installer, installer));
    } else {
      PARVEL_RETURN_IF_ERROR(StandInInstaller(installer, *keys));
    }
    return base::Ok();
  };
  if (auto st = step(); !st) return Die(st.error());

  tools::ReleaseRecord release;
  release.channel = std::string(app::service_client::ChannelText(*channel));
  release.version = a.version;
  release.url = *url;
  release.public_key = base::Base64Encode(keys->FeedPublic());
  // A spoiled payload has no identity to give.
  if (auto identity = IdentityOf(payload, *channel, *keys)) release.identity = *identity;
  // Unlike the payload's, the installed copy's identity is required; failing to get it ends the
  // run.
  auto installed_identity = IdentityOf(installed, *channel, *keys);
  if (!installed_identity) return Die(base::Wrap(installed_identity.error(), "installed copy"));
  release.installed_identity = *installed_identity;

  auto url_path = URLPath(*url);
  if (!url_path) return Die(url_path.error());
  const std::string site = base::JoinPath(out, "site");
  // The image lands under site at the same relative path as in its download URL.
  const std::string image = base::JoinPath(site, *url_path);
  if (auto st = base::MakeDirs(base::ParentDir(image), 0755); !st) return Die(st.error());
  // -noappend replaces any image already there; extended attributes are left out; zstd at level 3.
  if (auto st = Run("/usr/bin/mksquashfs", {root, image, "-noappend", "-no-progress", "-quiet",
                                            "-no-xattrs", "-comp", "zstd", "-Xcompression-level", "3"});
      !st) {
    return Die(st.error());
  }
  // The unpacked image folder is removed once packed, so only the squashfs image remains of it.
  if (auto st = base::RemoveAll(root); !st) return Die(st.error());
  // The whole image is read back so that the size and the signature describe exactly the bytes on
  // disk.
  auto bytes = base::ReadFileNoFollow(image);
  if (!bytes) return Die(bytes.error());
  release.size = static_cast<int64_t>(bytes->size());
  release.ed_signature = base::Base64Encode(keys->Sign(*bytes));

  fakes::FeedItem item;
  item.channel = release.channel;
  item.version = a.version;
  item.display_version = a.version;
  item.hardware_requirements = {std::string(updates::kPlatformArch)};
  item.url = *url;
  // The length is the image's size in bytes as a decimal string.
  item.length = std::to_string(release.size);
  item.ed_signature = release.ed_signature;
  auto feed_path = URLPath(*feed);
  if (!feed_path) return Die(feed_path.error());
  if (auto st = WriteNew(base::JoinPath(site, *feed_path), SignedAppcast(*keys, {item})); !st) {
    return Die(st.error());
  }
  // release.json is written last, after the image and the appcast.
  if (auto st = WriteNew(base::JoinPath(out, "release.json"), base::ToJson(release) + "\n"); !st) {
    return Die(st.error());
  }
  return 0;
}

int Appcast(const std::string& key_dir, const std::string& items_file, const std::string& out) {
  auto keys = Keys::Read(key_dir);
  if (!keys) return Die(keys.error());
  // The items file is read up to 16 << 20 bytes (16 MiB).
  auto text = base::ReadFileNoFollow(items_file, 16 << 20);
  if (!text) return Die(text.error());
  auto value = base::ParseOneJsonValue(*text);
  if (!value || !value->is_array()) return Die(base::Error("items: not a JSON array"));
  std::vector<fakes::FeedItem> items;
  for (const boost::json::value& v : value->as_array()) {
    tools::AppcastItemRecord record;
    // Unknown members are refused, so a misspelt field in an item fails instead of being dropped.
    if (auto st = base::ReadJson(v, record, base::UnknownMembers::kRefuse); !st) {
      return Die(base::Wrap(st.error(), "items"));
    }
    fakes::FeedItem item;
    item.channel = record.channel;
    item.version = record.version;
    item.display_version = record.display_version;
    // An empty arch leaves the item without a hardware requirement.
    if (!record.arch.empty()) item.hardware_requirements = {record.arch};
    item.url = record.url;
    // A length of 0 becomes an empty string, leaving the item without one.
    item.length = record.length == 0 ? "" : std::to_string(record.length);
    item.ed_signature = record.ed_signature;
    item.delta = record.delta;
    item.information_only = record.information_only;
    items.push_back(std::move(item));
  }
  if (auto st = WriteNew(out, SignedAppcast(*keys, items)); !st) return Die(st.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before Keys::Sign is called; a negative result means it cannot
  // be used.
  if (sodium_init() < 0) return Die(base::Error("libsodium unavailable"));
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> f;
  // args still holds the command at index 0, so flag parsing starts at index 1.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (command == "make") {
    if (!tools::ParseFlags(args, 1,
                    {"from", "version", "out", "origin", "key-dir", "control-plane", "defect"}, f) ||
        f["from"].empty() || f["version"].empty() || f["out"].empty()) {
      return Usage();
    }
    // Without --key-dir the build's signing key folder is used.
    if (f["key-dir"].empty()) f["key-dir"] = PARVEL_CODESIGN_KEY_DIR;
    return Make({f["from"], f["version"], f["out"], f["origin"], f["key-dir"], f["control-plane"],
                 f["defect"]});
  }
  if (command == "appcast") {
    if (!tools::ParseFlags(args, 1, {"key-dir", "items", "out"}, f) || f["key-dir"].empty() ||
        f["items"].empty() || f["out"].empty()) {
      return Usage();
    }
    return Appcast(f["key-dir"], f["items"], f["out"]);
  }
  return Usage();
}
