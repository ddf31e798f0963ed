// The key store kept in one file of a directory (the tape engine's home): loading it, changing
// it atomically under the writers' lock, and opening keys as the registry does.
//
// Writers hold an exclusive lock on "keystore.lock" for the whole read-modify-write and
// replace "keystore.ini" by writing "keystore.ini.tmp" (created anew with O_EXCL), flushing it
// and renaming it over the old file; every file is opened relative to the directory's
// descriptor, opened and checked once per call; readers take no lock and see the old or the new
// file, never a mix. A writer killed at any moment leaves the previous file in place and its lock
// released. Safe from several threads and processes at once; a KeyStoreFile object itself holds no
// state but its paths. A store another user could change is refused, never read or written: a
// directory or store file of another user or writable by group or others, and a link at the store's
// name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/home_dir.h"
#include "platform/key_store.h"
#include "platform/posix_error.h"

namespace platform {

inline constexpr std::string_view kKeyStoreFileName = "keystore.ini";
// A store file larger than this is refused (kCorrupt) without being parsed: a library's
// configuration takes kilobytes.
inline constexpr size_t kMaxKeyStoreBytes = 16u << 20;

enum class KeyAccess {
  kRead,        // the key must exist
  kFullAccess,  // the key must exist and the caller may change the store
};

// A key found by OpenKey, with the values it held at that moment.
struct OpenedKey {
  std::string path;
  KeyAccess access = KeyAccess::kRead;
  std::vector<std::pair<std::string, KeyValue>> values;
};

class KeyStoreFile {
 public:
  // The store in `directory`, which must exist; nothing is read until asked.
  explicit KeyStoreFile(std::string directory);

  const std::string& path() const { return path_; }

  // The stored keys. kNotFound when there is no store file yet; kCorrupt ("file:line: what")
  // when its text does not parse or the file is larger than kMaxKeyStoreBytes.
  Result<KeyStore> Load() const;

  // Read-modify-write under the writers' lock: `change` gets the current store (empty when
  // there is no file yet) and the file is replaced by its result. Nothing is written when
  // `change` fails (its error is returned) or leaves the store as it was. A store that does not
  // parse is never overwritten: its kCorrupt error is returned. kPermissionDenied when the
  // caller may not write the store (CheckWritable).
  Status Update(const std::function<Status(KeyStore&)>& change) const;

  // Opens a key as the registry does: kNotFound when the key does not exist (or there is no
  // store), and for kFullAccess kPermissionDenied when the caller may not write the store.
  // Nothing is changed.
  Result<OpenedKey> OpenKey(std::string_view key_path, KeyAccess access) const;

  // OK when the caller may replace the store: the directory is writable, and so is the store
  // file when it exists (a store marked read-only is treated as such, though replacing it
  // would only need the directory).
  Status CheckWritable() const;
  // OK when the directory is this user's and only its owner may write it (CheckPrivateStat).
  Status CheckPrivate() const;

 private:
  // The directory, opened and checked private on its descriptor; each call opens it anew, and
  // every file of the store is opened relative to it.
  Result<HomeDir> OpenDirectory() const;
  Status CheckWritable(const HomeDir& dir) const;

  std::string directory_;
  std::string path_;       // directory_/keystore.ini
  std::string lock_path_;  // directory_/keystore.lock
};

// OpenKey on the key store of the tape engine's home (EngineHomePath): what the tools call to
// open a key under HKEY_LOCAL_MACHINE. Creates nothing: without a home or a store, every key
// is kNotFound.
Result<OpenedKey> OpenKey(std::string_view key_path, KeyAccess access);

}  // namespace platform
