// The key store's in-memory tree and its text form.
#include "platform/key_store.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace platform {
namespace {

// Keeps the key tree as one flat, sorted map from full path to values, and turns it into text and
// back. The order folds case and puts paths with a common prefix side by side, so a subtree is
// found by lower_bound on the path plus '\' and a walk until the prefix stops matching. That
// relies on each stored key having its parents stored too; the root itself is never stored. Parse
// rebuilds a store line by line through CreateKey and SetValue, so names from a file pass the same
// checks as names from callers.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Must fold exactly as CaseInsensitiveLess does, or the walks over keys_ would stop early or run
// on into other keys.
bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Status CheckKeyPath(std::string_view path) {
  if (path.empty()) return Status();
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    // For "A\B" end is 1 and then npos, giving "A" and "B". After a trailing '\' start equals the
    // path's size and substr yields an empty name, so "A\" is refused like "\A".
    std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty()) {
      return Status(ErrorCode::kInvalidArgument,
                    "key path \"" + std::string(path) + "\" has an empty name");
    }
    if (std::any_of(name.begin(), name.end(), [](char c) { return IsControl(c); })) {
      return Status(ErrorCode::kInvalidArgument,
                    "key path \"" + std::string(path) + "\" holds a control character");
    }
    if (end == std::string_view::npos) return Status();
    start = end + 1;
  }
}

Status CheckValueName(std::string_view name) {
  auto bad = [&](const char* why) {
    return Status(ErrorCode::kInvalidArgument, "value name \"" + std::string(name) + "\" " + why);
  };
  if (name.empty()) return bad("is empty");
  // Parse trims the text around '=', so an outer blank would be lost on reading back.
  if (name != Trim(name)) return bad("begins or ends with a blank");
  // Parse would take a line with such a start for a section header or a comment.
  if (name.front() == '[' || name.front() == ';' || name.front() == '#') {
    return bad("begins with '[', ';' or '#'");
  }
  for (char c : name) {
    if (c == '=') return bad("holds '='");
    if (IsControl(static_cast<unsigned char>(c))) return bad("holds a control character");
  }
  return Status();
}

// Line ends must be escaped because Parse cuts the text at '\n' before it looks at quotes. Bytes
// from 0x80 up pass through unchanged.
void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(u)) {
          // Writes exactly two digits, so a hex letter that follows in the text is not drawn into
          // the escape. Byte 0x1B gives \x1B: u >> 4 is 1 and u & 15 is 11.
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldCase(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses `"text"` with escapes; `text` must hold nothing after the closing quote.
bool ParseQuoted(std::string_view text, std::string* out, std::string* why) {
  if (text.empty() || text.front() != '"') {
    *why = "sz value must be in double quotes";
    return false;
  }
  out->clear();
  size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // Leaves the for loop with i at the end, so a final lone backslash is reported as a missing
    // closing quote.
    if (++i == text.size()) break;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case '"':
        *out += '"';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'x': {
        // i stands on the 'x'. A digit beyond the end counts as -1, so a cut-off escape fails
        // without reading past the text.
        int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *why = "\\x must be followed by two hexadecimal digits";
          return false;
        }
        *out += static_cast<char>(hi * 16 + lo);
        // Stops on the second digit; the loop's ++i steps past it.
        i += 2;
        break;
      }
      default:
        *why = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  if (i >= text.size()) {
    *why = "sz value has no closing quote";
    return false;
  }
  if (i + 1 != text.size()) {
    *why = "text after the closing quote";
    return false;
  }
  return true;
}

bool ParseDword(std::string_view text, uint32_t* out) {
  int base = 10;
  // from_chars takes no 0x prefix, even in base 16, so it is cut off here. A bare "0x" is too
  // short for this branch and fails below, where decimal parsing stops at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // 4294967296 fails through ec as out of range; "12ab" yields 12 but leaves end short of the
  // text.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// A text sorts before any longer one it begins, so a key precedes its subkeys. Comparing as
// unsigned char keeps the order the same whether char is signed or not.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(FoldCase(a[i]));
    unsigned char y = static_cast<unsigned char>(FoldCase(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool KeyStore::HasKey(std::string_view path) const {
  return path.empty() || keys_.find(path) != keys_.end();
}

Status KeyStore::CreateKey(std::string_view path) {
  // Checks the whole path before the first insert, so a bad path leaves no parents behind.
  if (Status s = CheckKeyPath(path); !s.ok()) return s;
  if (path.empty()) return Status();
  // Parents first, each under the spelling of the path given here unless it exists already.
  for (size_t end = path.find('\\'); end != std::string_view::npos;
       end = path.find('\\', end + 1)) {
    // try_emplace leaves an existing key's spelling and values alone. For "A\B\C" the loop adds
    // "A" and "A\B"; the key itself follows after it.
    keys_.try_emplace(std::string(path.substr(0, end)));
  }
  keys_.try_emplace(std::string(path));
  return Status();
}

bool KeyStore::DeleteKey(std::string_view path) {
  if (path.empty()) return false;
  auto it = keys_.find(path);
  if (it == keys_.end()) return false;
  // Built before the erase, so a path that views the stored key's own text is not read once that
  // text is gone.
  std::string prefix = std::string(path) + '\\';
  keys_.erase(it);
  // Subkeys need not follow the key itself: "A\B2" sorts between "A\B" and "A\B\C".
  it = keys_.lower_bound(prefix);
  while (it != keys_.end() && StartsWithFolded(it->first, prefix)) it = keys_.erase(it);
  return true;
}

std::vector<std::string> KeyStore::SubKeys(std::string_view path) const {
  std::vector<std::string> names;
  if (!HasKey(path)) return names;
  std::string prefix = path.empty() ? std::string() : std::string(path) + '\\';
  // Walks the whole subtree but keeps only names without a further '\': under "A", "A\B" gives "B"
  // and "A\B\C" is passed over. No child is missed, as each parent has its own entry.
  for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
    if (!StartsWithFolded(it->first, prefix)) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

// The pointer leads into the store: it is valid until the value or its key is deleted, and
// SetValue on the same name changes what it points to.
const KeyValue* KeyStore::GetValue(std::string_view path, std::string_view name) const {
  auto key = keys_.find(path);
  if (key == keys_.end()) return nullptr;
  auto value = key->second.find(name);
  return value == key->second.end() ? nullptr : &value->second;
}

// A bad name gives kInvalidArgument even when the key is missing. The root is not in keys_, so
// setting a value there gives kNotFound.
Status KeyStore::SetValue(std::string_view path, std::string_view name, KeyValue value) {
  if (Status s = CheckValueName(name); !s.ok()) return s;
  auto key = keys_.find(path);
  if (key == keys_.end()) {
    return Status(ErrorCode::kNotFound, "set value " + std::string(name) + ": no key " +
                                            std::string(kKeyStoreRoot) + "\\" + std::string(path));
  }
  auto it = key->second.find(name);
  if (it != key->second.end()) {
    // Replaces the value, whatever its type, but keeps the spelling the name was first stored
    // with.
    it->second = std::move(value);
  } else {
    key->second.emplace(std::string(name), std::move(value));
  }
  return Status();
}

bool KeyStore::DeleteValue(std::string_view path, std::string_view name) {
  auto key = keys_.find(path);
  if (key == keys_.end()) return false;
  auto it = key->second.find(name);
  if (it == key->second.end()) return false;
  key->second.erase(it);
  return true;
}

std::vector<std::pair<std::string, KeyValue>> KeyStore::Values(std::string_view path) const {
  std::vector<std::pair<std::string, KeyValue>> values;
  auto key = keys_.find(path);
  if (key != keys_.end()) values.assign(key->second.begin(), key->second.end());
  return values;
}

// Map equality compares the strings exactly, not through CaseInsensitiveLess, so stores that
// differ only in the case of a name are unequal.
bool KeyStore::operator==(const KeyStore& other) const { return keys_ == other.keys_; }

std::string KeyStore::Serialize() const {
  std::string out = "; Key store of the tape engine: one [key] section per key, then its values\n";
  out += "; as name = dword:N or name = sz:\"text\".\n";
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    std::string prefix = it->first + '\\';
    // Looking at the entry right after the key would not do, since "A2" sorts between "A" and
    // "A\B"; the search has to start at the prefix.
    auto sub = keys_.lower_bound(prefix);
    bool has_subkeys = sub != keys_.end() && StartsWithFolded(sub->first, prefix);
    // A key with subkeys and no values is implied by its subkeys' sections.
    if (it->second.empty() && has_subkeys) continue;
    out += '\n';
    out += '[';
    out += kKeyStoreRoot;
    out += '\\';
    out += it->first;
    out += "]\n";
    for (const auto& [name, value] : it->second) {
      out += name;
      if (const uint32_t* dword = std::get_if<uint32_t>(&value)) {
        out += " = dword:";
        out += std::to_string(*dword);
      } else {
        out += " = sz:";
        AppendQuoted(out, std::get<std::string>(value));
      }
      out += '\n';
    }
  }
  return out;
}

Result<KeyStore> KeyStore::Parse(std::string_view text, std::string_view file_name) {
  KeyStore store;
  std::set<std::string, CaseInsensitiveLess> sections;  // keys given a section so far
  std::string current;
  bool in_section = false;
  size_t line_number = 0;
  auto error = [&](const std::string& what) {
    return Status(ErrorCode::kCorrupt,
                  std::string(file_name) + ":" + std::to_string(line_number) + ": " + what);
  };

  while (!text.empty()) {
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' has end at npos; taking all the rest then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    if (line.front() == '[') {
      // A lone "[" fails here too, so size() - 2 below cannot wrap around.
      if (line.back() != ']') return error("key section has no closing ']'");
      std::string_view path = line.substr(1, line.size() - 2);
      if (!StartsWithFolded(path, kKeyStoreRoot)) {
        return error("key \"" + std::string(path) + "\" is not under " +
                     std::string(kKeyStoreRoot));
      }
      path.remove_prefix(kKeyStoreRoot.size());
      // Refuses a longer name that merely begins with the root's, such as HKEY_LOCAL_MACHINE2.
      if (!path.empty() && path.front() != '\\') {
        return error("key \"" + std::string(line.substr(1, line.size() - 2)) + "\" is not under " +
                     std::string(kKeyStoreRoot));
      }
      if (!path.empty()) path.remove_prefix(1);
      if (path.empty()) return error("the root " + std::string(kKeyStoreRoot) + " has no values");
      if (Status s = store.CreateKey(path); !s.ok()) return error(s.message());
      // HasKey could not detect a repeat, since CreateKey also adds parents: a section for "A" may
      // follow one for "A\B", but not another for "A" or "a".
      if (!sections.emplace(path).second) {
        return error("key " + std::string(path) + " appears a second time");
      }
      current = std::string(path);
      in_section = true;
      continue;
    }

    if (!in_section) return error("value line before the first [key] section");
    // Splits at the first '='; later ones belong to the value, as in X = sz:"a=b".
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return error("expected name = type:value");
    std::string_view name = Trim(line.substr(0, equals));
    std::string_view typed = Trim(line.substr(equals + 1));
    if (Status s = CheckValueName(name); !s.ok()) return error(s.message());
    // SetValue would silently overwrite the earlier value, so a repeat has to be caught before it.
    if (store.GetValue(current, name) != nullptr) {
      return error("value " + std::string(name) + " appears a second time in its key");
    }
    KeyValue value;
    if (typed.substr(0, 6) == "dword:") {
      uint32_t dword = 0;
      if (!ParseDword(Trim(typed.substr(6)), &dword)) {
        return error("dword value \"" + std::string(typed.substr(6)) +
                     "\" is not a number from 0 to 4294967295");
      }
      value = dword;
    } else if (typed.substr(0, 3) == "sz:") {
      std::string sz;
      std::string why;
      if (!ParseQuoted(Trim(typed.substr(3)), &sz, &why)) return error(why);
      value = std::move(sz);
    } else {
      return error("unknown value type in \"" + std::string(typed) + "\" (expected dword: or sz:)");
    }
    if (Status s = store.SetValue(current, name, std::move(value)); !s.ok()) {
      return error(s.message());
    }
  }
  return store;
}

}  // namespace platform
