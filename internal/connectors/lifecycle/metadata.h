// What the surface probes learn from the machine: the identifier and
// version of an installed application, the version an assistant's program
// prints, and where a program is installed. Each reader accepts only inputs
// that cannot be steered elsewhere and fails silently: the probes turn every
// failure into "not installed" or "unknown".
//
// Applications are read where they are installed on this system: an
// application bundle ("Claude.app", "Codex.app", "ChatGPT.app", "Visual
// Studio Code.app") from its "Contents/Info.plist", and a VS Code folder
// ("code", "visual-studio-code", "VSCode-linux-x64", "VSCode-linux-arm64")
// from "resources/app": its identifier is "darwinBundleIdentifier" of
// "product.json" (the same on every system), its version "version" of
// "package.json".
//
// Stateless and thread-safe; each call owns its child process and buffers.
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_METADATA_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_METADATA_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::lifecycle {

inline const base::Error ErrUnsafeExecutable("version executable must be an absolute path");
inline const base::Error ErrVersionOutput("version command output exceeds 4 KiB");

// The most a version command may write, standard output and error together.
inline constexpr size_t kVersionOutputLimit = 4096;

struct ApplicationMetadata {
  std::string identifier;
  std::string version;
  bool operator==(const ApplicationMetadata&) const = default;
};

// The metadata of the application at path: an absolute path whose last
// element, once cleaned, is an allowed name, a real folder (no symbolic
// link) holding the metadata files as regular files of at most 1 MiB, also
// reached without a link; both values present, trimmed, without control
// characters. nullopt on any failure or when ctx has ended.
std::optional<ApplicationMetadata> ReadApplicationMetadata(const base::Context& ctx,
                                                           const std::string& path);
// The same reader under the name the service hands to its probes.
std::optional<ApplicationMetadata> ReadApplicationMetadataAtTrustedPath(const base::Context& ctx,
                                                                        const std::string& path);

// Runs executable (which must be an absolute path: ErrUnsafeExecutable, and
// nothing runs) with args, without a shell, for at most 2 s (then its
// process group is killed), and returns what it wrote to standard output
// and error, together and in order, trimmed of white space. Fails with
// ErrVersionOutput when it wrote more than kVersionOutputLimit bytes, even
// when it exited successfully, and with the process error when it could not
// start, exited with a failure, was killed or ran too long.
base::Result<std::string> RunVersion(const base::Context& ctx, const std::string& executable,
                                     const std::vector<std::string>& args);

using LookPathFunc = std::function<base::Result<std::string>(std::string_view name)>;

// The search for an installed program. A name holding "/" is checked as it
// stands; any other name is searched in the absolute entries of the
// service's PATH, then in "~/.local/bin", then in the "bin" folder of npm's
// global prefix ($NPM_CONFIG_PREFIX, else "prefix" of "~/.npmrc"): a user
// service runs with a minimal PATH, and these are where the assistants'
// installers put their programs. A hit is a regular file with an execute
// bit, answered as found: links are not resolved, so the name a program
// was installed under stays visible. home may be empty (only PATH is
// searched).
LookPathFunc ExecutableSearch(std::string home);

// The home folder of the service's user ($HOME, else the user database);
// empty when it cannot be found.
std::string UserHome();

// The last element of a path ("/" for "/").
std::string_view LastPathElement(std::string_view path);

// Text trimmed of white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace parvel::lifecycle

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_METADATA_H_
