// The key store file: lock, load, atomic replace, open key.
#include "platform/key_store_file.h"

#include <unistd.h>

#include "platform/engine_home.h"
#include "platform/posix_file.h"

namespace platform {

KeyStoreFile::KeyStoreFile(std::string directory)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + std::string(kKeyStoreFileName)),
      temp_path_(path_ + ".tmp"),
      lock_path_(directory_ + "/keystore.lock") {}

Status KeyStoreFile::CheckPrivate() const {
  return CheckPrivatePath(directory_, "key store directory");
}

Result<KeyStore> KeyStoreFile::Load() const {
  if (Status s = CheckPrivate(); !s.ok()) return s;
  auto text = ReadPrivateFile(path_, "key store", kMaxKeyStoreBytes);
  if (!text.ok()) {
    const Status& e = text.error();
    return Status(e.code(), "load key store: " + e.message(), e.sys_errno());
  }
  return KeyStore::Parse(*text, path_);
}

Status KeyStoreFile::CheckWritable() const {
  if (::access(directory_.c_str(), W_OK) != 0) {
    return PosixError("write key store directory " + directory_, errno);
  }
  if (::access(path_.c_str(), W_OK) != 0 && errno != ENOENT) {
    return PosixError("write key store " + path_, errno);
  }
  return Status();
}

Status KeyStoreFile::Update(const std::function<Status(KeyStore&)>& change) const {
  if (Status s = CheckPrivate(); !s.ok()) return s;
  if (Status s = CheckWritable(); !s.ok()) return s;
  auto lock = FileLock::Exclusive(lock_path_);
  if (!lock.ok()) return lock.error();

  auto text = ReadPrivateFile(path_, "key store", kMaxKeyStoreBytes);
  std::string old_text;
  if (text.ok()) {
    old_text = std::move(*text);
  } else if (text.error().code() != ErrorCode::kNotFound) {
    return text.error();
  }
  auto store = KeyStore::Parse(old_text, path_);
  if (!store.ok()) return store.error();
  if (Status s = change(*store); !s.ok()) return s;

  std::string new_text = store->Serialize();
  if (text.ok() && new_text == old_text) return Status();
  return ReplaceFileAtomically(path_, temp_path_, new_text, 0600);
}

Result<OpenedKey> KeyStoreFile::OpenKey(std::string_view key_path, KeyAccess access) const {
  auto store = Load();
  std::string full_name = std::string(kKeyStoreRoot) + "\\" + std::string(key_path);
  if (!store.ok()) {
    const Status& e = store.error();
    return Status(e.code(), "open key " + full_name + ": " + e.message(), e.sys_errno());
  }
  if (key_path.empty() || !store->HasKey(key_path)) {
    return Status(ErrorCode::kNotFound, "open key " + full_name + ": no such key");
  }
  if (access == KeyAccess::kFullAccess) {
    if (Status s = CheckWritable(); !s.ok()) {
      return Status(s.code(), "open key " + full_name + " with full access: " + s.message(),
                    s.sys_errno());
    }
  }
  return OpenedKey{std::string(key_path), access, store->Values(key_path)};
}

Result<OpenedKey> OpenKey(std::string_view key_path, KeyAccess access) {
  auto home = EngineHomePath();
  if (!home.ok()) return home.error();
  return KeyStoreFile(*home).OpenKey(key_path, access);
}

}  // namespace platform
