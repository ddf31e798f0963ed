// The key store file: lock, load, atomic replace, open key.
#include "platform/key_store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/engine_home.h"
#include "platform/posix_file.h"

namespace platform {

namespace {
// Gives readers and writers access to one store file in a directory. Each operation first opens
// and checks the directory through OpenDirectory and returns its error on failure. Load then reads
// and parses without a lock, while Update locks, reads, applies the change to a parsed copy and
// replaces the file by way of the temporary name. OpenKey builds on Load and, for full access, on
// CheckWritable.
constexpr std::string_view kTempFileName = "keystore.ini.tmp";  // written under the lock only
constexpr std::string_view kLockFileName = "keystore.lock";
}  // namespace

// Both paths are built from directory_, as the parameter has been moved from by then; this needs
// directory_ to stay declared first in the class.
KeyStoreFile::KeyStoreFile(std::string directory)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + std::string(kKeyStoreFileName)),
      lock_path_(directory_ + "/" + std::string(kLockFileName)) {}

Result<HomeDir> KeyStoreFile::OpenDirectory() const {
  return HomeDir::Open(directory_, "key store directory");
}

Status KeyStoreFile::CheckPrivate() const {
  auto dir = OpenDirectory();
  return dir.ok() ? Status() : dir.error();
}

Result<KeyStore> KeyStoreFile::Load() const {
  auto dir = OpenDirectory();
  if (!dir.ok()) return dir.error();
  auto text = dir->ReadPrivateFileAt(kKeyStoreFileName, "key store", kMaxKeyStoreBytes);
  if (!text.ok()) {
    const Status& e = text.error();
    return Status(e.code(), "load key store: " + e.message(), e.sys_errno());
  }
  return KeyStore::Parse(*text, path_);
}

Status KeyStoreFile::CheckWritable() const {
  auto dir = OpenDirectory();
  if (!dir.ok()) return dir.error();
  return CheckWritable(*dir);
}

Status KeyStoreFile::CheckWritable(const HomeDir& dir) const {
  if (::faccessat(dir.fd(), ".", W_OK, 0) != 0) {
    return PosixError("write key store directory " + directory_, errno);
  }
  // ENOENT passes, because the first Update creates the file.
  if (::faccessat(dir.fd(), std::string(kKeyStoreFileName).c_str(), W_OK, AT_SYMLINK_NOFOLLOW) !=
          0 &&
      errno != ENOENT) {
    return PosixError("write key store " + path_, errno);
  }
  return Status();
}

Status KeyStoreFile::Update(const std::function<Status(KeyStore&)>& change) const {
  auto dir = OpenDirectory();
  if (!dir.ok()) return dir.error();
  if (Status s = CheckWritable(*dir); !s.ok()) return s;
  // The lock must be taken before the store is read: two writers starting from the same old text
  // would each write back without the other's change. It stays in scope until after the replace.
  auto lockFd = dir->OpenAt(kLockFileName, O_RDWR | O_CREAT, 0600, "open lock file");
  if (!lockFd.ok()) return lockFd.error();
  auto lock = FileLock::Exclusive(std::move(*lockFd), lock_path_);
  if (!lock.ok()) return lock.error();

  auto text = dir->ReadPrivateFileAt(kKeyStoreFileName, "key store", kMaxKeyStoreBytes);
  std::string old_text;
  if (text.ok()) {
    old_text = std::move(*text);
  } else if (text.error().code() != ErrorCode::kNotFound) {
    // Only a missing file counts as an empty store; any other failure ends here, so a store that
    // could not be read is not replaced.
    return text.error();
  }
  auto store = KeyStore::Parse(old_text, path_);
  if (!store.ok()) return store.error();
  if (Status s = change(*store); !s.ok()) return s;

  std::string new_text = store->Serialize();
  if (text.ok() && new_text == old_text) return Status();
  return dir->ReplaceFileAt(kKeyStoreFileName, kTempFileName, new_text, 0600);
}

Result<OpenedKey> KeyStoreFile::OpenKey(std::string_view key_path, KeyAccess access) const {
  auto store = Load();
  std::string full_name = std::string(kKeyStoreRoot) + "\\" + std::string(key_path);
  if (!store.ok()) {
    const Status& e = store.error();
    return Status(e.code(), "open key " + full_name + ": " + e.message(), e.sys_errno());
  }
  // HasKey is true for the root, so the empty path has to be refused separately.
  if (key_path.empty() || !store->HasKey(key_path)) {
    return Status(ErrorCode::kNotFound, "open key " + full_name + ": no such key");
  }
  // Asked only once the key is known to exist, so a missing key gives kNotFound even to a caller
  // who may not write.
  if (access == KeyAccess::kFullAccess) {
    if (Status s = CheckWritable(); !s.ok()) {
      return Status(s.code(), "open key " + full_name + " with full access: " + s.message(),
                    s.sys_errno());
    }
  }
  // The path is returned as the caller spelled it; the values come from the same load that found
  // the key.
  return OpenedKey{std::string(key_path), access, store->Values(key_path)};
}

Result<OpenedKey> OpenKey(std::string_view key_path, KeyAccess access) {
  auto home = EngineHomePath();
  if (!home.ok()) return home.error();
  return KeyStoreFile(*home).OpenKey(key_path, access);
}

}  // namespace platform
