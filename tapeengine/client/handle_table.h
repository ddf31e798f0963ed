// The handles of this process by number. Numbers are never reused within the process. The
// table is never destroyed: a thread that ends while the process exits still looks its links'
// handles up here.
// Thread safety: every function is safe from many threads.
#pragma once

#include <memory>

#include "tapeengine/client/client_handle.h"

namespace tapeengine::client {

std::shared_ptr<ClientHandle> FindHandle(OXLHandle handle);
// A number for a new handle, never handed out before in this process.
OXLHandle NewHandleNumber();
void AddHandle(OXLHandle handle, std::shared_ptr<ClientHandle> h);
// Takes the handle out of the table; null when it is not there.
std::shared_ptr<ClientHandle> RemoveHandle(OXLHandle handle);

}  // namespace tapeengine::client
