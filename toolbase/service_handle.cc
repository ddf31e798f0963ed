// Tape service handles.
#include "toolbase/service_handle.h"

#include <cstring>

#include "platform/console.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

// Cuts text that does not fit and always terminates it: "abcdef" into a field of 4 leaves "abc".
// The size must be at least 1, since size - 1 would wrap around at 0.
void CopyText(char* field, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

OXLHandleParams MakeHandleParams(uint32_t openMode, const char* serverName, const char* clientName,
                                 uint32_t connectionKind) {
  OXLHandleParams p;
  std::memset(&p, 0, sizeof p);
  p.openMode = openMode;
  CopyText(p.serverName, sizeof p.serverName, serverName);
  CopyText(p.clientName, sizeof p.clientName, clientName);
  p.connectionKind = connectionKind;
  return p;
}

int32_t OpenServiceHandle(uint32_t openMode, const char* clientName, OXLHandle* handle) {
  OXLHandleParams p = MakeHandleParams(openMode, testConfig.serverName, clientName,
                                       static_cast<uint32_t>(testConfig.connectionKind));
  int32_t result = OXLCreateHandle(handle, p);
  if (result != 0) {
    // Also puts the code in the list that ServiceErrors returns, besides the log line.
    NoteServiceError(result);
    LogPrint("Error Creating OXLHandle, %d,0x%x", result, result);
  }
  return result;
}

// Top of a stack of live objects, linked through outer_; null when none is alive.
HandleClosedAtEndOfInput* HandleClosedAtEndOfInput::innermost_ = nullptr;

HandleClosedAtEndOfInput::HandleClosedAtEndOfInput(OXLHandle handle)
    : handle_(handle), outer_(innermost_) {
  innermost_ = this;
  // Keeps the cleanup that was set before, which the destructor of the outermost object puts back.
  outerCleanup_ = platform::SetEndOfInputCleanup(&HandleClosedAtEndOfInput::CloseAll);
}

HandleClosedAtEndOfInput::~HandleClosedAtEndOfInput() {
  // Takes the top off the stack, which is right only if objects are destroyed in the reverse order
  // of their construction, as nested scopes do.
  innermost_ = outer_;
  // An outer object still watches (its handles are looked at again, closed ones skipped).
  platform::SetEndOfInputCleanup(outer_ != nullptr ? &HandleClosedAtEndOfInput::CloseAll
                                                   : outerCleanup_);
}

void HandleClosedAtEndOfInput::CloseAll() {
  for (HandleClosedAtEndOfInput* h = innermost_; h != nullptr; h = h->outer_) {
    if (h->closed_) continue;
    // Marked on the object itself, so a later pass skips this handle and the owner learns of it
    // through closed().
    h->closed_ = true;
    OXLCloseHandle(h->handle_);
  }
}
