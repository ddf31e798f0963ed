// The table of operations by number, and the service-path dispatch built from it.
#include "tapeengine/wire/service.h"

#include <array>

namespace tapeengine::wire {
namespace {

using ServeFn = int32_t (*)(TapeService&, uint32_t, const void*, uint32_t, void*, uint32_t*);

template <typename Op>
int32_t ServeOne(TapeService& service, uint32_t handle, const void* request, uint32_t size,
                 void* reply, uint32_t* replySize) {
  typename Op::Request q;
  // The size is compared before the copy, so a short record is never read past its end. Copying
  // into a typed local also frees `request` from any alignment need.
  if (size != sizeof q) return OXL_E_PROTOCOL;
  std::memcpy(static_cast<void*>(&q), request, sizeof q);
  typename Op::Reply r;
  // Serve zeroes `r` first, so the whole record can be copied out even when the operation fails
  // and fills nothing.
  const int32_t code = Serve<Op>(service, handle, q, &r);
  std::memcpy(reply, &r, sizeof r);
  *replySize = sizeof r;
  return code;
}

struct Entry {
  const OpInfo* info = nullptr;
  ServeFn serve = nullptr;
};

template <typename... Ops>
constexpr std::array<Entry, kOpLimit> MakeTable(OpList<Ops...>) {
  std::array<Entry, kOpLimit> table{};
  // The argument only carries the operation's type, from which the lambda deduces Op.
  auto add = [&table]<typename Op>(Op) {
    Entry& e = table[Op::kInfo.number];
    e.info = &Op::kInfo;
    // Operations of other paths keep a null `serve`: FindOp still finds them, but ServeRecord
    // refuses them.
    if constexpr (Op::kInfo.path == Path::kService) e.serve = &ServeOne<Op>;
  };
  (add(Ops{}), ...);
  return table;
}

// Built at compile time, so an operation number of kOpLimit or above fails the build.
constexpr std::array<Entry, kOpLimit> kTable = MakeTable(AllOps{});

}  // namespace

const OpInfo* FindOp(uint32_t number) { return number < kOpLimit ? kTable[number].info : nullptr; }

int32_t ServeRecord(TapeService& service, uint32_t handle, uint32_t op, const void* request,
                    uint32_t requestSize, void* reply, uint32_t* replySize) {
  *replySize = 0;
  if (op >= kOpLimit || kTable[op].serve == nullptr) return OXL_E_PROTOCOL;
  return kTable[op].serve(service, handle, request, requestSize, reply, replySize);
}

}  // namespace tapeengine::wire
