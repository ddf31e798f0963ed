// A private directory (the tape engine's home) held open by its descriptor: checked once on
// that descriptor, and every file in it opened, renamed and removed relative to it.
// Contracts: a name below the home is resolved without following any link in any of its
// components (a link anywhere is refused, ELOOP or ENOTDIR, never followed) and never leaves
// the home ("..", an absolute name: refused). The home itself may be reached through a link
// of its owner's. Renaming or replacing the home's path after Open changes nothing: what was
// checked is what is used. Const methods are safe from many threads; failures are Status
// values naming the file, made from errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/posix_error.h"
#include "platform/posix_file.h"

namespace platform {

class HomeDir {
 public:
  // Opens the directory at `path` (following a link there) and refuses it unless it is
  // private (CheckPrivateStat on its descriptor, `what` naming it in the error).
  static Result<HomeDir> Open(const std::string& path, std::string_view what);

  HomeDir(HomeDir&&) = default;
  HomeDir& operator=(HomeDir&&) = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // `path()/name`, for messages.
  std::string PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  // openat of `name` ("magazines.state", "cartridges/drive1-0.cart") with O_CLOEXEC and
  // O_NOFOLLOW added; `what` names the operation in the error ("open lock file").
  Result<UniqueFd> OpenAt(std::string_view name, int flags, mode_t mode,
                          std::string_view what) const;
  // The file's stat without following a link at its name. kNotFound when it does not exist.
  Status StatAt(std::string_view name, struct stat* st) const;
  // Removes the name itself (a link, never its target); a missing name is no error.
  Status UnlinkAt(std::string_view name) const;
  // Replaces `to` by `from` in one step.
  Status RenameAt(std::string_view from, std::string_view to) const;
  // Creates the directory `name` (mode exact, whatever the umask) unless it is there, and
  // refuses one that is no directory of this user's that only its owner may write.
  Status MakeDirAt(std::string_view name, mode_t mode, std::string_view what) const;
  // Makes the home's entries (creations, renames) durable.
  Status Sync() const;

  // Creates `name` with O_EXCL: a stale file left at the name (a crashed writer's temporary,
  // a link planted there) is removed first, never followed; EEXIST after that means another
  // writer made it meanwhile and is refused with an error saying so.
  Result<UniqueFd> CreateNewAt(std::string_view name, int flags, mode_t mode) const;

  // The whole content of the regular private file `name` (ReadPrivateFile's rules).
  Result<std::string> ReadPrivateFileAt(std::string_view name, std::string_view what,
                                        size_t max_bytes = SIZE_MAX) const;

  // Replaces `name` with `data` so that a reader sees either the old or the new content, never
  // a mix, whatever moment the writer or the host dies at: `temp` (in the directory of `name`)
  // is made anew with O_EXCL, written, flushed, renamed over `name`, and the directory holding
  // it flushed. The new file keeps the mode of the file it replaces, else `mode`.
  Status ReplaceFileAt(std::string_view name, std::string_view temp, std::string_view data,
                       mode_t mode) const;

 private:
  HomeDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // The directory that holds `name` (a descriptor of its own, or the home's) and its last
  // component.
  Status ParentOf(std::string_view name, UniqueFd* parent, std::string* base) const;
  int ParentFd(const UniqueFd& parent) const { return parent.valid() ? parent.get() : fd(); }

  std::string path_;
  UniqueFd fd_;
};

// openat2 of `name` below `dirfd` with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; where the
// kernel has no openat2, each component is opened with O_NOFOLLOW instead. `flags` get
// O_CLOEXEC and O_NOFOLLOW. Returns the descriptor or -1 with errno set.
int OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode);
// The same by the component walk alone (what a kernel without openat2 gets); for tests.
int OpenBeneathByComponents(int dirfd, std::string_view name, int flags, mode_t mode);

}  // namespace platform
