// In-memory stores, fixed keys and a child-process runner for the identity
// tests. Linked only into tests.
#ifndef PARVEL_INTERNAL_IDENTITY_IDENTITY_TESTING_H_
#define PARVEL_INTERNAL_IDENTITY_IDENTITY_TESTING_H_

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/secret.h"
#include "internal/identity/binding_store.h"
#include "internal/platform/secure_store.h"

// posix_spawnp below passes this process's environment to the child.
extern char** environ;

namespace parvel::identity::testing {

// Guards its map and counters with mu_, so concurrent callers see consistent values.
class MemorySecureStore : public platform::SecureStore {
 public:
  base::Status Delete(const base::Context&, std::string_view account) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(account));
    return base::Ok();
  }
  base::Result<base::SecretBytes> Get(const base::Context&, std::string_view account) override {
    std::lock_guard lock(mu_);
    ++gets_;
    auto it = values_.find(std::string(account));
    // A missing account fails with the platform's not-found error rather than returning empty.
    if (it == values_.end()) return base::Fail(platform::ErrSecureValueNotFound);
    return base::SecretBytes(it->second);
  }
  base::Status Put(const base::Context&, std::string_view account,
                   std::string_view value) override {
    std::lock_guard lock(mu_);
    // When put_error is set, Put fails before storing or counting anything.
    if (put_error) return base::Fail(*put_error);
    ++puts_;
    values_[std::string(account)] = std::string(value);
    return base::Ok();
  }
  // Reads the raw stored value so tests can inspect it.
  std::optional<std::string> Stored(std::string_view account) {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(account));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Counts only successful Puts.
  int puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }

  std::optional<base::Error> put_error;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  int gets_ = 0;
  int puts_ = 0;
};

// Has no lock, so it suits single-threaded use only.
class MemoryValueStore : public ValueStore {
 public:
  base::Result<std::optional<std::string>> Get(const base::Context&,
                                               std::string_view key) override {
    // A scripted error for a key takes precedence over any stored value.
    if (auto it = get_errors.find(std::string(key)); it != get_errors.end()) {
      return base::Fail(it->second);
    }
    auto it = values.find(std::string(key));
    // A missing key is not an error; it yields an empty optional.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  base::Status Delete(const base::Context&, std::string_view key) override {
    values.erase(std::string(key));
    return base::Ok();
  }

  std::map<std::string, std::string> values;
  std::map<std::string, base::Error> get_errors;
};

// A device key from a fixed seed: seed bytes seed_byte, seed_byte+1, ...
inline base::SecretBytes FixedKey(unsigned char seed_byte) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  // The cast wraps each byte modulo 256, so seeds near 255 still work; the same seed_byte always
  // gives the same key.
  for (size_t i = 0; i < sizeof(seed); ++i) seed[i] = static_cast<unsigned char>(seed_byte + i);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  base::SecretBytes key(crypto_sign_SECRETKEYBYTES);
  // Only the secret key is kept; pk is discarded.
  crypto_sign_seed_keypair(pk, key.data(), seed);
  sodium_memzero(seed, sizeof(seed));
  return key;
}

// Runs argv[0] (searched in PATH) with stdout and stderr sent to out_file;
// returns the exit status, or -1.
inline int RunChild(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<char*> argv;
  // argv borrows the strings in args, which must outlive the spawn; the const_cast only fits the
  // POSIX signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Runs after the open, so stderr is duplicated onto the already redirected stdout and both go to
  // out_file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A failed wait or a child killed by a signal also yields -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace parvel::identity::testing

#endif  // PARVEL_INTERNAL_IDENTITY_IDENTITY_TESTING_H_
