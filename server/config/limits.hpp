#pragma once

#include <chrono>
#include <cstddef>

// Every size and time limit of the server that is not a flag, with the reason for its value.
// The flags (--send-queue, --max-message, --ping-interval, ...) are in options.hpp.
namespace server::limits {

using namespace std::chrono_literals;

// --- A connection -------------------------------------------------------------------------
// From accept to the end of the upgrade; longer is a connection that only holds a slot.
inline constexpr auto kHandshake = 10s;
// How long a newcomer waits for the room's history before it is told that it is unavailable
// and gets what was said live: a store answers within milliseconds when it is well.
inline constexpr std::chrono::milliseconds kReplayWait{2000};

// The upgrade request's head; clients send a few hundred bytes.
inline constexpr std::size_t kRequestHead = 8 * 1024;
// For a client to answer our close frame before its socket is closed anyway.
inline constexpr auto kCloseReply = 5s;
// For the TLS close_notify exchange or the draining of a plain socket.
inline constexpr auto kTeardown = 2s;
// A write that makes no progress for this many ping intervals: the peer does not read, and
// is dropped as too slow even when what it is sent stays under --send-queue (a ping flood
// whose pongs are coalesced, a member of a quiet room).
inline constexpr int kStallIntervals = 2;
// Bytes asked of a plain socket per read, into one buffer per thread: an idle connection
// holds no read buffer.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// What one TLS read decrypts into, one buffer per thread: the plaintext of a read's ciphertext
// and of the partial record held from before (a record carries at most 16 KiB and its trail).
inline constexpr std::size_t kTlsReadChunk = kReadChunk + 17 * 1024;
// A read buffer grown past this (for one large frame) is given back once it is consumed.
inline constexpr std::size_t kKeptReadBuffer = 2 * kReadChunk;
// Ciphertext a TLS connection makes ahead of its socket: each member's is a copy of its own,
// so a large message to a full room is encrypted piece by piece as each socket takes it.
inline constexpr std::size_t kTlsWriteAhead = 64 * 1024;

// --- The server ---------------------------------------------------------------------------
// After SIGINT/SIGTERM, the longest the server waits for clients before it exits.
inline constexpr auto kShutdown = 6s;
// After accept fails (out of descriptors, most likely), before the next try: no busy loop.
inline constexpr auto kAcceptRetry = 100ms;
// Accept failing for want of descriptors is said on standard error at most this often.
inline constexpr auto kDescriptorReport = 1min;
// Descriptors the process needs besides its clients, kept out of the default --max-conns:
// standard streams, epoll and its wake-up, the signal pipe, the listener, the history
// database with its journal and shared-memory files, NATS sockets (two while reconnecting),
// the admin listener and a few scrapes, the journal socket, name lookups of NATS hosts.
// About 30 in all; twice that leaves room for what a later version opens.
inline constexpr std::size_t kOwnDescriptors = 64;
// Connections past --max-conns answered 503 at once; while this many wait for their answer,
// further ones stay in the listen backlog. Also kept out of the default --max-conns, so that
// the answers never take the descriptors the process needs.
inline constexpr std::size_t kFullAnswers = 64;
// The per-address counts are for this window (--max-joins-per-minute), swept as often.
inline constexpr auto kAdmissionWindow = 1min;
// Far over its limits, an address's connection is closed without a TLS handshake or reply.
inline constexpr std::size_t kHopelessFactor = 2;

// --- Rooms --------------------------------------------------------------------------------
// Names listed in a newcomer's welcome; beyond, "and N more".
inline constexpr std::size_t kListedNames = 20;
// Join (or leave) notices a room is sent one by one within kNoticeWindow; past that, the rest
// of the window's go out as one line when it ends, naming the first kCoalescedNames. Without
// it, N members joining cost N*N/2 notices (5,000: 12.5 million).
inline constexpr std::size_t kNoticesAtOnce = 10;
inline constexpr auto kNoticeWindow = 1s;
inline constexpr std::size_t kCoalescedNames = 3;

// --- The cluster --------------------------------------------------------------------------
inline constexpr auto kClusterTick = 1s;
inline constexpr auto kHeartbeat = 2s;
// An instance silent this long is taken for dead and its members for gone; well inside the
// time its aliases take to expire, so that a newcomer sees the leave before the alias frees.
inline constexpr auto kSilence = 10s;
// Claims are rewritten this often; they expire after kAliasTtl.
inline constexpr auto kRefresh = 5s;
inline constexpr auto kAliasTtl = 15s;
// Room tokens and alias keys are bounded so that a subject always fits NATS's control line.
inline constexpr std::size_t kMaxRoomToken = 512;
inline constexpr std::size_t kMaxAliasKey = 1024;
// How long a request to JetStream may take before it counts as failed.
inline constexpr auto kNatsRequest = 2s;
// After the server stopped, how long queued releases may still take.
inline constexpr auto kNatsDrain = 3s;
// What libnats buffers while reconnecting.
inline constexpr std::size_t kNatsReconnectBuffer = 8 * 1024 * 1024;
// Malformed messages from NATS, and messages dropped on the way in or out, are reported at
// most this often.
inline constexpr auto kDroppedReport = 1min;
// What arrived from NATS and waits for the I/O thread: a peer that floods a room's subject
// costs at most this much (never less than two of NATS's largest messages); past it,
// messages are dropped as if lost in NATS.
inline constexpr std::size_t kInboxMessages = 16 * 1024;
inline constexpr std::size_t kInboxBytes = 16 * 1024 * 1024;
// Taken by the I/O thread per turn, so that a full inbox delays clients' reads and writes by
// one batch, and a batch relayed to a member fits well within its --send-queue.
inline constexpr std::size_t kInboxBatch = 256;
inline constexpr std::size_t kInboxBatchBytes = 256 * 1024;
// What libnats may hold per subscription before our callback takes it (it reports the rest
// as a slow consumer); the callback only moves messages into the inbox, so little waits here.
inline constexpr int kNatsPendingMessages = 8 * 1024;
inline constexpr std::size_t kNatsPendingBytes = 8 * 1024 * 1024;
// Room events waiting for the publisher thread: a stopped NATS or a few 1 MiB messages
// never stall the I/O thread; past this, events are dropped and counted.
inline constexpr std::size_t kOutboxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kOutboxMessages = 64 * 1024;
// Requests to the bucket waiting for the worker (claims of clients in their handshake).
inline constexpr std::size_t kBucketQueue = 256;
// A claim that waited this long is refused without asking: its client's handshake is about
// to end anyway, and a NATS that answers this slowly should not be asked more.
inline constexpr auto kClaimQueueWait = 5s;
// A write to NATS that makes no progress this long counts as a lost connection.
inline constexpr auto kNatsWriteDeadline = 5s;
// How long an unsubscribed room's subscription is kept before it is destroyed.
inline constexpr auto kNatsRetiredGrace = 10s;
// After messages were lost on the way in or out, the rooms' members are asked for again,
// at most this often; members no instance confirms within kResyncAnswer are taken for gone
// (their leave was among the lost messages).
inline constexpr auto kResync = 5s;
inline constexpr auto kResyncAnswer = 3s;

}  // namespace server::limits
