// The tape service interface over the engine core in this process: the entry points
// (wire/oxl_entry.h) reach the engine's service directly, and the block path calls the handle
// with the caller's buffer pointers.
#include "tapeengine/inprocess/oxl_inprocess.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "tapeengine/core/engine_service.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/wire/oxl_entry.h"

namespace tapeengine {
namespace {

// Keeps one engine service for the whole process and passes the port's calls straight to it.
// SetInprocessEngine builds the service and publishes its pointer; the port methods load that
// pointer first and fail when it is null. Exchange hands a request record to the service, while
// the block calls look up their handle in OnHandle and run on it. The mutex orders only the
// threads that change the service: calls take no lock, so none may be under way during a change.
std::mutex g_mu;
std::unique_ptr<EngineService> g_service;  // guarded by g_mu
// Points at what g_service owns, for readers without the lock. The release store pairs with the
// acquire load in Current, so a thread that sees the pointer also sees the finished service.
std::atomic<EngineService*> g_current{nullptr};

EngineService* Current() { return g_current.load(std::memory_order_acquire); }

class InprocessPort final : public wire::Port {
 public:
  int32_t Exchange(OXLHandle handle, const wire::OpInfo& op, const void* request,
                   size_t requestSize, void* reply, size_t replySize) override {
    EngineService* s = Current();
    if (s == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    alignas(8) uint8_t out[wire::kMaxData];
    uint32_t outSize = 0;
    const int32_t code = wire::ServeRecord(*s, handle, op.number, request,
                                           static_cast<uint32_t>(requestSize), out, &outSize);
    // Copies only when the sizes match exactly; otherwise reply keeps what it held and the code
    // alone is returned.
    if (outSize == replySize) std::memcpy(reply, out, replySize);
    return code;
  }

  bool IsOpen(OXLHandle handle) override {
    EngineService* s = Current();
    return s != nullptr && s->engine().FindHandle(handle) != nullptr;
  }

  int32_t CreateHandle(OXLHandle* handle, const OXLHandleParams& params) override {
    EngineService* s = Current();
    if (s == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    // One zeroed byte more than the field, so a client name that fills the field completely still
    // ends in a NUL.
    char name[sizeof params.clientName + 1] = {};
    std::memcpy(name, params.clientName, sizeof params.clientName);
    return s->engine().CreateHandle(params.openMode, name, handle).code();
  }

  int32_t CloseHandle(OXLHandle handle) override {
    EngineService* s = Current();
    if (s == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    return s->engine().CloseHandle(handle).code();
  }

  int32_t GetFreeBuffer(OXLHandle handle, void** buffer, uint32_t* available) override {
    return OnHandle(handle, [&](Engine&, Handle& h) {
      const int32_t code = h.GetFreeBuffer(buffer).code();
      if (available != nullptr) *available = h.FreeBuffers();
      return code;
    });
  }

  int32_t WriteBlock(OXLHandle handle, void* buffer, uint32_t stream) override {
    return OnHandle(handle, [&](Engine&, Handle& h) {
      return h.WriteBlock(buffer, static_cast<uint16_t>(stream)).code();
    });
  }

  int32_t ReadBlock(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) override {
    return OnHandle(handle, [&](Engine&, Handle& h) {
      return h.ReadBlock(buffer, length, static_cast<uint16_t>(stream)).code();
    });
  }

  int32_t ReleaseBuffer(OXLHandle handle, void* buffer) override {
    return OnHandle(handle, [&](Engine&, Handle& h) { return h.ReleaseBuffer(buffer).code(); });
  }

 private:
  template <typename F>
  static int32_t OnHandle(OXLHandle handle, F f) {
    EngineService* s = Current();
    if (s == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    // The shared pointer keeps the handle alive until f returns, even if another thread closes it
    // meanwhile.
    std::shared_ptr<Handle> h = s->engine().FindHandle(handle);
    if (!h) return OXL_E_INVALID_HANDLE;
    return f(s->engine(), *h);
  }
};

}  // namespace

void SetInprocessEngine(Engine* engine) {
  std::lock_guard lock(g_mu);
  // The service before goes with its engine: callers stop calling before they change it.
  g_current.store(nullptr, std::memory_order_release);
  // The new service is built before the assignment destroys the old one; g_current is null during
  // both, so a call that starts then fails with OXL_E_SERVICE_NOT_RUNNING.
  g_service = engine != nullptr ? std::make_unique<EngineService>(engine, "tapeengine in-process")
                                : nullptr;
  g_current.store(g_service.get(), std::memory_order_release);
}

}  // namespace tapeengine

tapeengine::wire::Port& tapeengine::wire::ThisPort() {
  // Built at the first call, once even when threads race for it.
  static InprocessPort& port = *new InprocessPort;  // never destroyed
  return port;
}
