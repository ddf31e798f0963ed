// The shared-memory channel of one connection between liboxl.so and the daemon: requests go
// into a ring of slots and the answer into one reply slot, both polled by the other side, so
// that a block operation between two awake threads costs no system call (each one costs
// microseconds on a virtual machine). A side that has polled for kPollMicros without news
// says so in the channel and sleeps on a futex (the counter it waits on, shared between the
// two processes); the other side then wakes it with a futex wake. The connection's socket
// carries the greeting and tells either side that the other is gone: a sleeper looks at it
// whenever it wakes without news, and at least every kPeerCheckMillis.
//
// The daemon makes the channel (a sealed memfd: the client cannot shrink it under the daemon)
// and sends it at the greeting. The daemon copies each request out of the ring before it
// looks at it, so a client that scribbles on the channel only harms itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "tapeengine/wire/protocol.h"

namespace tapeengine::wire {

inline constexpr uint32_t kRingSlots = 16;
// Free buffers the daemon hands a client ahead for its writes ahead (see Channel::credit).
inline constexpr uint32_t kStockSlots = 24;
// How long a side polls the channel before it sleeps. A block operation is answered within
// microseconds when the daemon does not have to wait itself; a thread that slept for it is
// woken tens of microseconds later on a virtual machine (its CPU halted). At most half the
// CPUs of a process poll at once (none on one CPU), so that polling never takes the CPU from
// the thread it waits for.
inline constexpr int kPollMicros = 50;
inline constexpr int kLeastPollMicros = 4;  // a shorter poll is not tried: the thread sleeps
// How often a sleeping side looks whether the other one is still there.
inline constexpr int kPeerCheckMillis = 100;
// A client that waits while the daemon finishes the request before (see Channel::finishing)
// polls on for up to this long when no other thread of the process waits: the second step of
// a block write may write the cartridges' queues (hundreds of microseconds), and a client that
// slept through it would be woken late and leave the daemon waiting for its next block in
// turn.
inline constexpr int kFinishingPollMicros = 1000;

struct alignas(64) Channel {
  // Requests: the client writes slot head % kRingSlots, then bumps head; the daemon takes
  // them in order and bumps tail once a slot may be written again.
  alignas(64) std::atomic<uint32_t> head;
  std::atomic<uint32_t> daemonSleeps;  // 1: the daemon sleeps until head moves
  alignas(64) std::atomic<uint32_t> tail;
  std::atomic<uint32_t> clientWaitsForRoom;  // 1: the client sleeps until tail moves
  // The reply to the request of tag `replyTag`, complete once replied == that request's
  // number in the ring + 1.
  alignas(64) std::atomic<uint32_t> replied;
  std::atomic<uint32_t> clientSleeps;  // 1: the client sleeps until replied moves
  // 1 while the daemon finishes the work of a request it has answered already (the second
  // step of a block write): the client's next request waits for it.
  alignas(64) std::atomic<uint32_t> finishing;
  // Writes ahead. The daemon grants `credit` writes of stream `creditStream` that it will
  // take, whatever comes (it reserved their room on the tapes): the client takes one credit
  // (compare-and-swap down) for a write that it puts into the ring as kWriteAhead and answers
  // OK at once. `posting` is 1 while the client takes a credit and puts its write: the daemon
  // takes the credit left back (exchange to 0), waits until posting is 0 and until it has
  // taken the ring up to its head, and then knows every write it granted.
  alignas(64) std::atomic<uint32_t> credit;
  std::atomic<uint32_t> creditStream;
  alignas(64) std::atomic<uint32_t> posting;
  // Free buffers for those writes, held by the handle: the daemon fills stock[stockHead %
  // kStockSlots] and bumps stockHead; the client takes the one at stockTail by moving
  // stockTail on (compare-and-swap), and so does the daemon when it takes the grant back and
  // gives the buffers left back to the pool.
  alignas(64) std::atomic<uint32_t> stockHead;
  alignas(64) std::atomic<uint32_t> stockTail;
  uint32_t stock[kStockSlots];
  alignas(64) Request ring[kRingSlots];
  Reply reply;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

inline constexpr size_t kChannelBytes = (sizeof(Channel) + 4095) / 4096 * 4096;

// Daemon side: makes and maps a channel. The descriptor goes to the client; -1 on failure
// (errno set).
int CreateChannel(Channel** channel);
// Client side: maps the channel of `fd`; null on failure.
Channel* MapChannel(int fd);
void UnmapChannel(Channel* channel);

// Waits until `counter` is no longer `seen`: polls for up to kPollMicros (on through
// kFinishingPollMicros while `busy` is set to non-zero), then sets *sleeps, looks once more
// and sleeps on `counter` while it holds `seen`, looking at `socket` (the end of the
// connection) whenever it wakes without news. 0 once changed; ECONNRESET when the socket
// ended; ETIMEDOUT when `limitMillis` (>= 0) passed without news; else the errno.
int WaitFor(int socket, const std::atomic<uint32_t>& counter, uint32_t seen,
            std::atomic<uint32_t>* sleeps, const std::atomic<uint32_t>* busy = nullptr,
            int limitMillis = -1);

// After the caller changed `counter`: wakes the other side if it sleeps on it (*sleeps set),
// and clears *sleeps. Each of the flags has one sleeper.
void Doorbell(const std::atomic<uint32_t>* counter, std::atomic<uint32_t>* sleeps);

// Wakes whoever sleeps on the channel, so that it looks at its socket (after a shutdown).
void WakeAll(Channel* channel);

}  // namespace tapeengine::wire
