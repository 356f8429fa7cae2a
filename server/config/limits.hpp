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
// What one TLS read decrypts into, per connection: a TLS record carries at most 16 KiB.
inline constexpr std::size_t kTlsReadChunk = 16 * 1024;
// A read buffer grown past this (for one large frame) is given back once it is consumed.
inline constexpr std::size_t kKeptReadBuffer = 2 * kReadChunk;
// A write buffer grown past this (TLS coalesces frames into one) is given back after use.
inline constexpr std::size_t kKeptWriteBuffer = 256 * 1024;

// --- The server ---------------------------------------------------------------------------
// After SIGINT/SIGTERM, the longest the server waits for clients before it exits.
inline constexpr auto kShutdown = 6s;
// After accept fails (out of descriptors, most likely), before the next try: no busy loop.
inline constexpr auto kAcceptRetry = 100ms;
// The per-address counts are for this window (--max-joins-per-minute), swept as often.
inline constexpr auto kAdmissionWindow = 1min;
// Far over its limits, an address's connection is closed without a TLS handshake or reply.
inline constexpr std::size_t kHopelessFactor = 2;

// --- Rooms --------------------------------------------------------------------------------
// Names listed in a newcomer's welcome; beyond, "and N more".
inline constexpr std::size_t kListedNames = 20;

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
// Malformed messages from NATS are reported at most this often.
inline constexpr auto kDroppedReport = 1min;

}  // namespace server::limits
