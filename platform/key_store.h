// The key store: the Linux form of the registry keys under HKEY_LOCAL_MACHINE that the tools
// and the tape engine read. This file holds its in-memory form and its text format.
//
// Keys form a tree addressed by paths of names joined by '\' and relative to
// HKEY_LOCAL_MACHINE ("SOFTWARE\Halvering\PendrakeIT\CurrentVersion\TapeEngine\RAID0"); a key
// holds named values, each a dword (32-bit unsigned) or an sz (text). Key and value names
// compare without regard to ASCII case and keep the case they were created with. A key
// exists while it or one of its subkeys is stored; its parents exist with it.
//
// The text form, one file in the tape engine's home (see key_store_file.h):
//
//   ; Key store of the tape engine.
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Halvering\PendrakeIT\CurrentVersion\TapeEngine\RAID0]
//   Level = dword:1
//   Members = sz:"1,2"
//
// - "[HKEY_LOCAL_MACHINE\path]" opens the section of a key; each key appears at most once.
//   Keys that have neither values nor subkeys are written as an empty section so they stay.
// - "name = dword:N" with N decimal or 0x hexadecimal, at most 4294967295.
// - "name = sz:"text"" with the escapes \\ \" \n \r \t and \xHH for other control bytes.
// - Blank lines and lines starting with ';' or '#' are ignored; blanks around a line, around
//   '=' and after ':' do not count. A value name is the text before '=', so it holds no '='.
// - A line that follows none of these is a parse error, reported as "file:line: what".
//
// Not thread-safe: one KeyStore belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/posix_error.h"

namespace platform {

// The name a section header gives the root of every key path.
inline constexpr std::string_view kKeyStoreRoot = "HKEY_LOCAL_MACHINE";

using KeyValue = std::variant<uint32_t, std::string>;  // dword or sz

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class KeyStore {
 public:
  // Parses the text form. Errors are kCorrupt and read "<file_name>:<line>: <what>".
  static Result<KeyStore> Parse(std::string_view text, std::string_view file_name);
  // The text form; Parse(Serialize()) gives back an equal store.
  std::string Serialize() const;

  // The empty path is the root, which always exists.
  bool HasKey(std::string_view path) const;
  // Creates the key and its missing parents. kInvalidArgument for an empty name in the path
  // or a name with control characters.
  Status CreateKey(std::string_view path);
  // Deletes the key with all its subkeys and values. False when there was no such key.
  bool DeleteKey(std::string_view path);
  // Names of the direct subkeys of `path`, in case-insensitive name order.
  std::vector<std::string> SubKeys(std::string_view path) const;

  // Null when the key or the value does not exist.
  const KeyValue* GetValue(std::string_view path, std::string_view name) const;
  // kNotFound when the key does not exist; kInvalidArgument for a name that the text form
  // cannot hold (empty, '=', control characters, blanks at either end, or a first character
  // of '[', ';' or '#').
  Status SetValue(std::string_view path, std::string_view name, KeyValue value);
  bool DeleteValue(std::string_view path, std::string_view name);
  // The values of a key in case-insensitive name order (empty when the key does not exist).
  std::vector<std::pair<std::string, KeyValue>> Values(std::string_view path) const;

  bool operator==(const KeyStore& other) const;

 private:
  using ValueMap = std::map<std::string, KeyValue, CaseInsensitiveLess>;
  // Every existing key, parents included, by full path.
  std::map<std::string, ValueMap, CaseInsensitiveLess> keys_;
};

}  // namespace platform
