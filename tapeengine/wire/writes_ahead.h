// Writes ahead: the state machine of one connection's grant, who moves it, what always holds,
// the order of every lock on the block path of the daemon and the client, and the bound of
// every wait. The code that moves the grant is the daemon's daemon_dispatch.cc (WriteBlock,
// WriteAhead) and daemon_ahead.cc (Grant, Hold, TakeBack), and the client's client_port.cc
// (WriteBlock); the shared words are the channel's (channel.h).
//
// WHY. A block write that waits for its answer costs a round trip between two processes per
// 64 KiB. A connection that writes a stream is instead granted its next kAheadBlocks writes,
// whose room the engine reserved on the tapes: the client puts them into the ring as
// WriteAhead and answers them OK itself, while the daemon writes the ones before.
//
// STATES of one connection's grant (C = Channel::credit, A = Connection::ahead, the room the
// engine holds reserved for the connection):
//
//   NONE      C == 0, A == 0. Every write is an ordinary WriteBlock (one round trip).
//      | the worker, after answering a WriteBlock that asked for writes ahead (kWantsAhead),
//      | when no gate is raised, the tape set is not near its end, and the engine reserved
//      | kAheadBlocks of room on every member (Handle::ReserveAhead): A += n, then C += n
//      v (creditStream set first), then the stock is filled with free buffers.
//   GRANTED   C > 0, A >= C. The client takes a credit (posting = 1, C -= 1 by compare-and-
//      |      swap, puts a WriteAhead, posting = 0) and answers its caller; the worker takes the
//      |      WriteAhead from the ring, spends one of A on it and tops the grant up (A and C
//      |      grow back to kAheadBlocks), so a client that runs ahead waits for ring room, not
//      |      for answers.
//      | the client's next WriteBlock of another stream, or one with C == 0: the worker takes
//      | C to 0 and gives back A (the writes ahead all came before it in the ring)       -> NONE
//      | a WriteAhead that fails: its error is kept (aheadError) and C goes to 0; it is told
//      | by the connection's next WriteBlock, else by the handle's next gated operation  -> NONE
//      | (a write of either kind whose second step, FinishWrite after the answer, fails
//      | keeps its error the same way; the first error kept is the one told)
//      | near the end of the tapes (ReserveAhead answers tape full): nearEnd is set and C
//      | goes to 0 on every connection of the handle (TakeBack); room not spent goes back
//      | at the connection's next ordinary write                                          -> NONE
//      | a gated operation on any connection of the handle (Hold, below)                  -> NONE
//      v the connection ends: A goes back (Unlink)                                        -> NONE
//
// HOLD (before every gated operation, ops.h): the gate of the handle is raised (no grant from
// now on), then for every connection x of the handle, under HandleLinks::mu: wait until x's
// worker is not granting; C := 0 (exchange); wait until the client is not posting (it said so
// before it took its credit, so every credit taken is in the ring now); wait until x's worker
// has taken the ring up to its head and each WriteAhead holds the handle (settled); give back
// A and the stock's untaken buffers. Then the operation runs, and the gate comes down.
//
// INVARIANTS
// - A >= C at every moment another thread can look (A grows before C, C shrinks before A).
// - Every WriteAhead that the client answered OK is written or its failure is told: the room
//   was reserved before the credit existed, and the only failures left are I/O errors, kept in
//   aheadError until an answer carries them. So is every WriteBlock answered OK whose second
//   step (checksum and queueing, after the answer) fails. A failure of a cartridge's queue
//   written later by its writer thread is the cartridge's sticky error: every later append
//   and the session's end answer it.
// - A gated operation comes after every WriteAhead that the client answered before the
//   operation was asked for (HOLD), so a session end syncs them and a tape change follows them.
// - Where a tape set fills up does not move: no grant in the last kAheadMargin blocks of any
//   member, and grants are taken back once a reservation meets the end.
//
// LOCK ORDER (a lock may be taken while holding only locks above it):
//   daemon:  HandleLinks::mu (Hold, TakeBack: try_lock only in TakeBack, whose client may be
//            blocked on this worker's ring) > Handle's lock > the handle's stream locks >
//            RaidDevice::mirrorMu > Engine::mu_ > Cartridge locks > BlockPool's lock.
//            Daemon::mu_ (connections) and Daemon::linksMu_ (handles' links) are leaves,
//            never held while another is taken.
//   client:  ReadAhead::mu of one stream (a thread holds at most one; others only by
//            try_lock) > ReadAheadQueues::mu_ and ClientHandle::releaseMu_ (leaves);
//            ClientHandle::mu_ and the handle table's lock are leaves.
//   No lock is held across a wait for the other process except a stream's ReadAhead::mu
//   (the stream's order needs it) and HandleLinks::mu in HOLD (bounded, below).
//
// WAITS, each bounded:
// - client, for a reply or ring room (channel.h WaitFor): ends when the daemon's socket ends
//   (looked at every kPeerCheckMillis while asleep), and after kReplyLimitSeconds without an
//   answer, when the call fails with OXL_E_SERVICE_NOT_RUNNING and the connection is cut; an
//   operation that lasts as long as whole cartridges take (ops.h: Wait::kUntilDone, a rebuild
//   or a format) is waited for until it is done, the end of the daemon still ending the wait.
// - daemon, in HOLD, for a client that is posting: a client posts within microseconds; one that
//   has not finished after kPeerSilenceMillis (stopped, or scribbling) is cut off: its
//   connection is shut down and its ring is no longer served, so HOLD goes on without it.
// - daemon, in HOLD, for its own workers (granting, settled): a worker that is cut off or ends
//   counts as settled; otherwise it is busy with the request in hand, whose own waits are
//   these.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace tapeengine::wire {

// How many writes a connection is granted at once, and how many blocks of room every cartridge
// of the tape set must keep besides for a grant.
inline constexpr uint32_t kAheadBlocks = 24;
inline constexpr uint32_t kAheadMargin = 256;
// How long the daemon waits for a client in the middle of posting a write ahead.
inline constexpr int kPeerSilenceMillis = 5000;
// How long a client waits for one answer of the daemon.
inline constexpr int kReplyLimitSeconds = 600;

// Waits until done() holds, yielding at first and then sleeping 50 µs at a time, for at most
// `limit`. False when the limit passed first.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; !done(); ++i) {
    if (i < 100) {
      std::this_thread::yield();
    } else {
      if ((i & 255) == 0 && std::chrono::steady_clock::now() >= deadline) return done();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

}  // namespace tapeengine::wire
