#pragma once
// The bounds terminal output meets on its way from a shell to the page, in one place so
// they can be read against each other. The chain, first to last:
//
//   pty read → event bus → session bridge → window outbox → page feed
//
// Each stage holds at most its bound and then stops taking from the one before, so a
// fast producer is slowed down to the page's pace and nothing is dropped: the page says
// when it has parsed output, the bridge then takes more off the session's lane, the
// lane takes more from the actor, and the actor reads its terminal again. The page's
// figures (app/src/terminal/outputFeed.ts) are checked against these by the shell's
// unit tests.
#include <cstddef>

namespace quorvel::core::flow {

// pty read: one PTY read gives a few KiB; what is already there is gathered into one
// chunk of up to this size, so a flood travels in few large chunks.
inline constexpr std::size_t kPtyChunkBytes = 64 << 10;
// pty read → actor: chunks queued before the reader waits (1 MiB).
inline constexpr std::size_t kPtyQueueChunks = 16;

// event bus: output bytes one session's lane holds before its actor waits.
inline constexpr std::size_t kLaneBytes = 1 << 20;
// event bus: broadcast events (status, errors) a slow receiver may fall behind by.
inline constexpr std::size_t kBroadcastEvents = 256;

// session bridge: output bytes of one session given to the pages and not yet parsed
// there; past this the bridge takes no more off the session's lane.
inline constexpr std::size_t kOutputInFlightBytes = 2 << 20;

// window outbox: a batch of events goes to the page once it reaches this size, so the
// page works on one while the next is on its way.
inline constexpr std::size_t kBatchBytes = 1 << 20;
// window outbox: batches on their way to one page; what comes meanwhile waits.
inline constexpr int kBatchesInFlight = 2;
// window outbox: the other events and answers one outbox holds before the shell runs
// no more of its main-thread queue (they wait there, in order).
inline constexpr std::size_t kOutboxWaitingBytes = 16 << 20;
// main-thread queue: closures it holds before a post from another thread waits.
inline constexpr std::size_t kMainQueueItems = 1 << 16;

// page feed: output handed to the emulator at a time: the session's output in flight,
// as the page gets no more than that (and the chunk that crossed it) before it has
// parsed some.
inline constexpr std::size_t kFeedHighBytes = kOutputInFlightBytes;
// page feed: waiting chunks are joined into writes of about this size at most.
inline constexpr std::size_t kFeedJoinBytes = 512 << 10;
// page feed: what a terminal behind another tab is fed per task at most.
inline constexpr std::size_t kFeedPacedBytes = 16 << 10;
// page feed: while the user types, a terminal behind another tab waits this long
// between its writes, until this long after the last key.
inline constexpr int kFeedYieldMs = 100;
inline constexpr int kInputPriorityMs = 1000;

static_assert(kBatchBytes <= kOutputInFlightBytes, "one session's output in flight fills a batch");
static_assert(kFeedJoinBytes <= kFeedHighBytes && kFeedPacedBytes <= kFeedJoinBytes, "page feed writes");

}  // namespace quorvel::core::flow
