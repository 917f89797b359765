// The secure store on Linux: one file per account in a private folder.
//
// Values live in <root>/<service>/<hex of the account>, files of mode 0600
// in folders of mode 0700 owned by the user, with the root by default
// $XDG_DATA_HOME/parvel/secure-store (else ~/.local/share/parvel/secure-store).
// Writes are crash-safe: a reader finds the old value or the new one, and a
// failed Put leaves the old value in place. Reads trust nothing they find: a
// value file that is a link, not a regular file, not the user's, hard-linked
// or readable by others reads as ErrSecureCorrupt, never as a value. A folder
// that fails the same checks makes every call fail with "secure storage
// operation failed". Stateless apart from its paths; safe from any thread.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_FILE_SECURE_STORE_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_FILE_SECURE_STORE_H_

#include <memory>
#include <string>

#include "internal/platform/secure_store.h"

namespace parvel::platform::linux_os {

class FileSecureStore final : public SecureStore,
                              public ForegroundInitializer,
                              public ChangeStamps {
 public:
  FileSecureStore(std::string root, std::string service);

  // The default root folder, from XDG_DATA_HOME or HOME.
  static base::Result<std::string> DefaultRoot();

  // Makes sure the folders exist, are private and are the user's.
  base::Status InitializeForeground(const base::Context& ctx) override;

  base::Status Delete(const base::Context& ctx, std::string_view account) override;
  base::Result<base::SecretBytes> Get(const base::Context& ctx, std::string_view account) override;
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override;

  // Device, inode, size, change and modification times of both folders and
  // of the account's file ("absent" for none); no folder is created.
  base::Result<std::string> ChangeStamp(const base::Context& ctx,
                                        std::string_view account) override;
  // Both folders; the account's file.
  base::Result<std::string> SharedStamp(const base::Context& ctx) override;
  base::Result<std::string> AccountStamp(const base::Context& ctx,
                                         std::string_view account) override;

  // The folder holding this store's values.
  const std::string& Dir() const { return dir_; }

 private:
  // Creates the folders when missing, then checks them.
  base::Status PrepareDirs() const;
  // Checks the folders; absent is reported as false.
  base::Result<bool> DirsPresent() const;

  std::string root_;
  std::string service_;
  std::string dir_;
};

// A store for service under the default root.
base::Result<std::shared_ptr<FileSecureStore>> NewSecureStore(std::string service);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_FILE_SECURE_STORE_H_
