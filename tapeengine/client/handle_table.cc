// The table of handles of this process.
#include "tapeengine/client/handle_table.h"

#include <shared_mutex>
#include <unordered_map>

namespace tapeengine::client {
namespace {

// Lookups share the lock; changes to the map or the counter take it alone.
struct Table {
  std::shared_mutex mu;
  std::unordered_map<OXLHandle, std::shared_ptr<ClientHandle>> handles;  // guarded by mu
  // Starts at 1 because a Link whose serial is 0 counts as empty.
  OXLHandle next = 1;                                                    // guarded by mu
};

Table& TheTable() {
  static Table& table = *new Table;  // never destroyed (see the header)
  return table;
}

}  // namespace

// The returned pointer keeps the ClientHandle alive even if another thread removes its entry
// meanwhile.
std::shared_ptr<ClientHandle> FindHandle(OXLHandle handle) {
  Table& t = TheTable();
  std::shared_lock lock(t.mu);
  auto it = t.handles.find(handle);
  return it == t.handles.end() ? nullptr : it->second;
}

// When several threads close one handle, a single caller gets the pointer and the others null.
std::shared_ptr<ClientHandle> RemoveHandle(OXLHandle handle) {
  Table& t = TheTable();
  std::unique_lock lock(t.mu);
  auto it = t.handles.find(handle);
  if (it == t.handles.end()) return nullptr;
  std::shared_ptr<ClientHandle> h = std::move(it->second);
  t.handles.erase(it);
  return h;
}

// Separate from AddHandle because the ClientHandle constructor needs the number as its serial;
// until AddHandle runs, FindHandle returns null for it.
OXLHandle NewHandleNumber() {
  Table& t = TheTable();
  std::unique_lock lock(t.mu);
  return t.next++;
}

void AddHandle(OXLHandle handle, std::shared_ptr<ClientHandle> h) {
  Table& t = TheTable();
  std::unique_lock lock(t.mu);
  t.handles.emplace(handle, std::move(h));
}

}  // namespace tapeengine::client
