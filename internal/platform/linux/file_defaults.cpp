/*
 * Keeps each default as one member of a JSON object in a file and converts between Defaults::Value
 * and JSON nodes. Get reads the file without a lock and decodes one member. Set encodes its value
 * and, like Remove, calls Change. Change takes an exclusive flock on the lock file, rereads the
 * members, applies the single edit, writes the whole object back atomically and only then notifies
 * observers. ReadMembers serves both paths: a missing file gives an empty object, while an
 * unreadable or non-object file gives nullopt, which Change sets aside before starting afresh.
 */
#include "internal/platform/linux/file_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/base/user_dirs.h"

namespace parvel::platform::linux_os {
namespace {

// Limit passed to ReadRegularFile; a larger file fails the read, so it counts as malformed rather
// than missing.
constexpr size_t kMaxDefaultsBytes = 1 << 20;
// Member name of the one-member object that marks a date, e.g. {"date":
// "2024-05-01T12:00:00.25Z"}.
constexpr std::string_view kDateMember = "date";

// The file's members; nullopt when it exists but is not one JSON object.
std::optional<base::JsonNode::Object> ReadMembers(const std::string& path) {
  auto bytes = base::ReadRegularFile(path, kMaxDefaultsBytes);
  if (!bytes) {
    // A missing file is an empty store, not an error, so the first Set can create it.
    if (base::IsNotExist(bytes.error())) return base::JsonNode::Object();
    return std::nullopt;
  }
  auto node = base::ParseJsonNode(*bytes);
  // Parse failures and valid JSON of another type, such as [1,2] or "text", both give nullopt.
  if (!node || node->if_object() == nullptr) return std::nullopt;
  return std::move(*node->if_object());
}

// The writer is built without an indent, so OtherType text is compact: [1, "a"] becomes [1,"a"].
std::string CompactJson(const base::JsonNode& node) {
  base::JsonWriter w;
  base::WriteJsonNode(w, node);
  return std::move(w).Take();
}

// Maps a member to the narrowest Value. Booleans and strings map directly; numbers map only when
// their text parses whole as int64; a date comes only from a one-member object whose "date" string
// parses as RFC 3339. Everything else becomes OtherType.
Defaults::Value Decode(const base::JsonNode& node) {
  if (const bool* flag = std::get_if<bool>(&node.value)) return *flag;
  if (const std::string* text = node.if_string()) return *text;
  if (const base::JsonNode::Number* number = node.if_number()) {
    int64_t value = 0;
    const char* end = number->text.data() + number->text.size();
    // The whole text must be consumed without range error. "1.50" stops at '.', and
    // 123456789012345678901234567890 overflows, so both fall through to OtherType with their text.
    if (auto [ptr, ec] = std::from_chars(number->text.data(), end, value);
        ec == std::errc() && ptr == end) {
      return value;
    }
  }
  // The size check turns {"date": ..., "x": 1} into OtherType rather than a date.
  if (const base::JsonNode::Object* object = node.if_object(); object && object->size() == 1) {
    auto it = object->find(kDateMember);
    if (it != object->end() && it->second.if_string() != nullptr) {
      if (auto time = base::ParseRFC3339(*it->second.if_string())) return *time;
    }
  }
  return Defaults::OtherType{CompactJson(node)};
}

// Inverse of Decode. OtherType is parsed back from its stored text so it round-trips, and a parse
// failure returns to Set before anything is written.
base::Result<base::JsonNode> Encode(const Defaults::Value& value) {
  base::JsonNode node;
  if (const int64_t* integer = std::get_if<int64_t>(&value)) {
    // Stored as number text, e.g. -7 becomes the number "-7".
    node.value = base::JsonNode::Number{std::to_string(*integer)};
  } else if (const bool* flag = std::get_if<bool>(&value)) {
    node.value = *flag;
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    node.value = *text;
  } else if (const base::Time* time = std::get_if<base::Time>(&value)) {
    node.value = base::JsonNode::Object{
        {std::string(kDateMember), base::JsonNode::String(base::FormatRecordTime(*time))}};
  } else {
    return base::ParseJsonNode(std::get<Defaults::OtherType>(value).json);
  }
  return node;
}

}  // namespace

base::Result<std::string> FileDefaults::DefaultFolder() {
  PARVEL_ASSIGN_OR_RETURN(std::string config, base::UserConfigDir());
  return base::JoinPath(config, "com.parvel.app");
}

std::optional<Defaults::Value> FileDefaults::Get(std::string_view key) {
  // An empty folder means there is no store, so every key reads as absent.
  if (folder_.empty()) return std::nullopt;
  // No lock is taken here; Change replaces the file whole rather than editing it in place.
  const auto members = ReadMembers(base::JoinPath(folder_, kDefaultsFileName));
  if (!members) return std::nullopt;
  auto it = members->find(key);
  if (it == members->end()) return std::nullopt;
  return Decode(it->second);
}

base::Status FileDefaults::Set(std::string_view key, Value value) {
  const base::Result<base::JsonNode> node = Encode(value);
  if (!node) return base::Fail(node.error());
  return Change(key, &*node);
}

base::Status FileDefaults::Remove(std::string_view key) { return Change(key, nullptr); }

base::Status FileDefaults::Change(std::string_view key, const base::JsonNode* node) {
  // An empty folder refuses the write before anything is created on disk.
  if (folder_.empty()) return base::Fail("HOME is not set");
  // The folder must exist before the lock file can be opened inside it.
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(folder_));
  const std::string lock_path = base::JoinPath(folder_, kDefaultsLockName);
  // Only the descriptor is used, as the flock target. O_NOFOLLOW refuses a link in the lock file's
  // place.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return base::Fail(base::SysError("open", lock_path, errno));
  // Blocks until the lock is exclusive and retries when a signal interrupts the wait.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::SysError("flock", lock_path, errno));
  }
  // From here until the descriptor closes, no other writer runs.
  const std::string path = base::JoinPath(folder_, kDefaultsFileName);
  // Rereading under the lock picks up keys other processes wrote, so concurrent writers keep each
  // other's members.
  std::optional<base::JsonNode::Object> members = ReadMembers(path);
  // A malformed file is renamed aside and the edit starts from an empty object. If the rename
  // fails, the write is refused and the file stays as found.
  if (!members) {
    const std::string aside = base::JoinPath(folder_, kMalformedDefaultsName);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Fail(base::SysError("rename", path, errno));
    }
    members.emplace();
  }
  // A non-null node comes from Set and a null one from Remove.
  if (node) {
    members->insert_or_assign(std::string(key), *node);
  } else if (auto it = members->find(key); it != members->end()) {
    members->erase(it);
  } else {
    return base::Ok();  // nothing to remove: the file stays as it is
  }
  // Two-space indent for a readable file, plus a trailing newline.
  base::JsonWriter w("  ");
  base::WriteJsonNode(w, base::JsonNode{std::move(*members)});
  std::string text = std::move(w).Take();
  text += '\n';
  // Written before the lock is released, so the next writer reads this result.
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(path, text, {.mode = 0600}));
  // Releasing first lets an observer that calls Set or Remove take the lock on a new descriptor
  // without blocking on this one.
  lock.reset();
  // Reached only after a rewrite, so removing an absent key notifies nobody.
  NotifyObservers();
  return base::Ok();
}

}  // namespace parvel::platform::linux_os
