// A confined file system that passes every call to a real one after
// calling a hook the test set, so that a test can change the tree at an
// exact step (swap a file between a folder walk and the open) or hold a
// reader there (a hook that blocks until the test lets it go). Hooks run on
// the caller's thread; set them before the file system is used.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_HOOKED_FILE_SYSTEM_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_HOOKED_FILE_SYSTEM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/confined_files.h"

namespace parvel::platform::fake {

class HookedFileSystem final : public ConfinedFileSystem {
 public:
  using Hook = std::function<void(std::string_view path)>;

  explicit HookedFileSystem(std::shared_ptr<ConfinedFileSystem> real) : real_(std::move(real)) {}

  Hook before_open_root;
  Hook before_read_dir;
  Hook before_open_file;

  base::Result<std::unique_ptr<ConfinedRoot>> OpenRoot(const std::string& path) override {
    if (before_open_root) before_open_root(path);
    PARVEL_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedRoot> root, real_->OpenRoot(path));
    return std::unique_ptr<ConfinedRoot>(std::make_unique<Root>(this, std::move(root)));
  }

 private:
  class Root final : public ConfinedRoot {
   public:
    Root(HookedFileSystem* fs, std::unique_ptr<ConfinedRoot> real)
        : fs_(fs), real_(std::move(real)) {}

    base::Result<std::vector<DirEntry>> ReadDir(std::string_view path,
                                                size_t max_entries) override {
      if (fs_->before_read_dir) fs_->before_read_dir(path);
      return real_->ReadDir(path, max_entries);
    }
    base::Result<FileInfo> Lstat(std::string_view path) override { return real_->Lstat(path); }
    base::Result<std::unique_ptr<ConfinedFile>> OpenFile(std::string_view path) override {
      if (fs_->before_open_file) fs_->before_open_file(path);
      return real_->OpenFile(path);
    }

   private:
    HookedFileSystem* fs_;
    std::unique_ptr<ConfinedRoot> real_;
  };

  std::shared_ptr<ConfinedFileSystem> real_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_HOOKED_FILE_SYSTEM_H_
