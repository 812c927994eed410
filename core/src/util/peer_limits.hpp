#pragma once
// What one peer may make the program hold: an MCP server, an agent at the relay, a remote
// host, a shell's output. In one place so they can be read against each other, each with
// its unit in its name (bytes, items) or its type (a duration). A bound that a caller may
// set lower (tests cross small ones) has its default here. The page's copies (the early
// output, the detected ports) are checked against these by the shell's unit tests, as the
// output chain's are (./flow_limits.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::core::peer {

using std::chrono::seconds;

// ---- An MCP server ----------------------------------------------------------------------

// One message: a line of a stdio server's output, an HTTP server's answer body, one event
// of its event stream. A longer one fails the request (stdio: ends the transport, since
// the stream cannot be read on from inside a line).
inline constexpr std::size_t kServerMessageBytes = std::size_t{64} << 20;
// The head of an HTTP server's answer (status line and fields); a chunk size line or the
// trailer may take a little more.
inline constexpr std::size_t kServerHeadBytes = std::size_t{64} << 10;
// Answers to the server's own requests that may wait for its stdin.
inline constexpr std::size_t kQueuedAnswerBytes = std::size_t{1} << 20;
// A listing that asks for more pages than this fails (a server may page forever).
inline constexpr std::size_t kListPages = 1000;
// A listing with more entries than this fails too: every agent's tools/list and every
// call's lookup walks the lists.
inline constexpr std::size_t kListItems = 10000;
// A tool list is kept whole and handed to every agent, so its bytes (names, descriptions,
// input schemas) are bounded too: each tool's, and all of them together. Resource and
// prompt lists are kept whole as well and have the same bounds. Real servers' tools take
// kilobytes, their lists at most a few megabytes.
inline constexpr std::size_t kListItemBytes = std::size_t{1} << 20;
inline constexpr std::size_t kListBytes = std::size_t{64} << 20;
// Every running server's lists together (tools, resources, prompts): the relay hands them
// all to each agent, so eight servers at one list's bound are not kept.
inline constexpr std::size_t kAllListsBytes = std::size_t{128} << 20;
// The longest tool name the hub takes. MCP asks for at most 128 characters of letters,
// digits, `_`, `-` and `.`, and some servers go past that (`/`, longer names); none needs a
// kilobyte. A longer name is neither offered to agents nor called: a name reaches every
// record, card and log line of the call.
inline constexpr std::size_t kToolNameBytes = 1024;
// How much of a peer's text (an answer body, a command's output) an error text carries:
// error texts reach replies, events and logs.
inline constexpr std::size_t kErrorExcerptBytes = 1024;

// A web page or API answer the built-in fetch server reads for a call; a larger body is
// refused like one that broke off.
inline constexpr std::size_t kFetchBodyBytes = std::size_t{16} << 20;

static_assert(kToolNameBytes <= kListItemBytes && kListItemBytes <= kListBytes && kListBytes <= kAllListsBytes,
              "a tool's name fits in its entry, an entry in its list, a list in all of them");
static_assert(kListBytes <= kServerMessageBytes, "one page of a list at its bound is still one readable message");
static_assert(kErrorExcerptBytes < kServerMessageBytes, "an error carries an excerpt, never the message");

// ---- An agent at the relay --------------------------------------------------------------

// Open connections of one run, so a local process cannot take every descriptor.
inline constexpr std::size_t kRelayConnections = 256;
// A request's head (status line and fields) and body.
inline constexpr std::size_t kRequestHeadBytes = std::size_t{64} << 10;
inline constexpr std::size_t kRequestBodyBytes = std::size_t{16} << 20;
// From the first byte of a request to the end of its head; for reading a body and writing
// an answer; waiting for the next request on a kept-alive connection; a tool call waiting
// for the user's answer.
inline constexpr seconds kRequestHeadTime{10};
inline constexpr seconds kRequestBodyTime{60};
inline constexpr seconds kIdleConnectionTime{120};
inline constexpr seconds kApprovalTime{60};
// What one session's agent may have in hand at once: requests being read, handled or
// answered, and of those, tool calls waiting for the user.
inline constexpr std::size_t kSessionRequests = kRelayConnections / 4;
inline constexpr std::size_t kSessionApprovals = 8;
// Tool calls waiting for the user over all sessions, so that many sessions together cannot
// bury the user in cards either.
inline constexpr std::size_t kRelayApprovals = 32;

static_assert(kSessionRequests < kRelayConnections, "one session leaves connections to the others");
static_assert(kSessionApprovals <= kSessionRequests && kSessionApprovals < kRelayApprovals,
              "a session's waiting calls are among its requests and leave cards to the others");
static_assert(kRequestHeadBytes < kRequestBodyBytes, "request head and body");

// ---- A remote host ----------------------------------------------------------------------

// Standard output a remote command of the file operations may send (a directory listing's
// is the largest: about 400,000 entries).
inline constexpr std::uint64_t kCommandOutputBytes = std::uint64_t{32} << 20;
// The longest command line an exec request carries. sshd hands it to the shell as one
// argument, and Linux takes at most 128 KiB (with its NUL) for one; sshd drops the whole
// connection for a packet past 256 KiB. Longer ones are refused before anything is sent.
inline constexpr std::size_t kCommandLineBytes = (std::size_t{128} << 10) - 1;
// The longest path a directory listing takes.
inline constexpr std::size_t kListingPathBytes = std::size_t{32} << 10;
// A file read's contents, from the command's start to its end, however they trickle.
inline constexpr seconds kRemoteReadTime{60};
// File requests and transfers run beside the terminal, each on its own exec channel: this
// many at once, as many listings besides, and this many more waiting in order for a turn.
inline constexpr std::size_t kRunningFileRequests = 4;
inline constexpr std::size_t kWaitingFileRequests = 64;
// sshd's default session channels per connection (MaxSessions).
inline constexpr std::size_t kServerSessionChannels = 10;

static_assert(3 * kListingPathBytes < kCommandLineBytes, "a listing's command carries its path three times");
static_assert(kCommandLineBytes + 1 <= std::size_t{128} << 10, "one argument of Linux, its NUL included");
static_assert(2 * kRunningFileRequests + 1 <= kServerSessionChannels,
              "file requests, listings and the terminal within sshd's channels");

// ---- A shell's output -------------------------------------------------------------------

// The ports one session reports, the first ones seen: a panel of servers to forward is of
// use with a few dozen, and one command printing every port there is would otherwise send
// the page 64,512 of them. The first, not the newest, so a flood does not keep replacing what
// the user is looking at. The page keeps as many.
inline constexpr std::size_t kDetectedPorts = 64;
// Output a session sends before the page has a view for it (its login banner and first
// prompt): the page keeps what the view's scrollback holds, counted at this many bytes a
// row and never more than the ceiling, for at most this many sessions at once.
inline constexpr std::size_t kEarlyOutputRowBytes = 256;
inline constexpr std::size_t kEarlyOutputBytes = std::size_t{32} << 20;
inline constexpr std::size_t kEarlyOutputSessions = 16;

static_assert(kEarlyOutputRowBytes >= 80, "a row of 80 cells");

// ---- Which bound a failure crossed ----------------------------------------------------

// The bounds above that a failure reports as crossed, each named as its constant, so
// callers and tests can tell which one it was without reading the text. RelayConnections
// is the relay's share of requests, which all sessions together may have in hand.
enum class Bound {
  ServerHeadBytes,
  ServerMessageBytes,
  ListPages,
  ListItems,
  ListItemBytes,
  ListBytes,
  AllListsBytes,
  ToolNameBytes,
  SessionRequests,
  RelayConnections,
  SessionApprovals,
  RelayApprovals,
  CommandLineBytes,
};

}  // namespace quorvel::core::peer
