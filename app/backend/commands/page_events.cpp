/*
 * Ties each page event's name to a function that builds the shape of its JSON payload, so senders
 * and the page share one definition. A command such as oauth_connect passes the constant to
 * emit_all together with a payload it builds itself; the keys are therefore written in both places
 * and have to change together. Including the header matters beyond its types: a namespace-scope
 * const has internal linkage unless an extern declaration comes first, and without it other files
 * could not link to these constants.
 */
#include "commands/page_events.hpp"

namespace quorvel::app::commands::events {

using namespace shape;

namespace {

// Shared by the events that always belong to a session. The mcp:tool_* shapes spell out
// nullable(string()) themselves, so a change here does not reach them.
Shape session_id() { return string(); }

}  // namespace

// The status is an open string, unlike the one_of in oauth_status, so the shape does not tell
// which values can come.
const EventType kSessionStatus{"session:status", [] {
                                 return record({field("session_id", session_id()), field("status", string())});
                               }};
// An unknown host key was accepted for this session (through a jump host: the gateway's).
const EventType kSessionHostKeyNew{
    "session:host_key_new", [] {
      return record({field("session_id", session_id()), field("host", string()), field("port", number()),
                     field("key_type", string()), field("fingerprint", string())});
    }};
// percentage is a field that may be null, while both byte counts must be numbers; a reader has to
// handle null before doing arithmetic with it.
const EventType kTransferProgress{
    "transfer:progress", [] {
      return record({field("transfer_id", string()), field("session_id", session_id()), field("bytes_sent", number()),
                     field("total_bytes", number()), field("percentage", nullable(number()))});
    }};
const EventType kTransferCompleted{"transfer:completed", [] {
                                     return record({field("transfer_id", string()), field("session_id", session_id()),
                                                    field("remote_path", string()), field("filename", string())});
                                   }};
const EventType kTransferFailed{
    "transfer:failed", [] {
      return record({field("transfer_id", string()), field("session_id", session_id()), field("error", string())});
    }};
// Downloads keep the key transfer_id, but give local_path where transfer:completed gives
// remote_path.
const EventType kDownloadCompleted{"download:completed", [] {
                                     return record({field("transfer_id", string()), field("session_id", session_id()),
                                                    field("local_path", string()), field("filename", string())});
                                   }};
// Same payload as transfer:failed, so only the event name tells the two directions apart.
const EventType kDownloadFailed{
    "download:failed", [] {
      return record({field("transfer_id", string()), field("session_id", session_id()), field("error", string())});
    }};
const EventType kForwardCreated{
    "forward:created", [] {
      return record({field("forward_id", string()), field("session_id", session_id()), field("local_port", number()),
                     field("remote_host", string()), field("remote_port", number()), field("suggested_url", string())});
    }};
const EventType kForwardError{
    "forward:error", [] {
      return record({field("forward_id", string()), field("session_id", session_id()), field("error", string())});
    }};
// Carries no reason; error text comes only with forward:error, matched by forward_id.
const EventType kForwardClosed{"forward:closed", [] {
                                 return record({field("forward_id", string()), field("session_id", session_id())});
                               }};
const EventType kPortDetected{
    "port:detected", [] {
      return record({field("session_id", session_id()), field("host", string()), field("port", number()),
                     field("scheme", string()), field("label", nullable(string()))});
    }};
// From the relay's gate (no "auto_approved"; the server the call goes to, when found)
// or from agent_request (with "auto_approved").
const EventType kAgentApprovalRequired{
    "agent:approval_required", [] {
      return record({field("request_id", string()), field("session_id", session_id()), field("capability", string()),
                     field("params", any()), maybe("auto_approved", boolean()), maybe("server_id", string()),
                     maybe("server_name", string())});
    }};
// From the relay after the tool ran (with "data"), or from respond_approval.
const EventType kAgentCompleted{"agent:completed", [] {
                                  return record({field("request_id", string()), field("session_id", session_id()),
                                                 field("capability", string()), maybe("data", any())});
                                }};
// request_id links this to the agent:approval_required that asked. A denial has no error text,
// which sets it apart from agent:failed.
const EventType kAgentDenied{
    "agent:denied", [] {
      return record({field("request_id", string()), field("session_id", session_id()), field("capability", string())});
    }};
const EventType kAgentFailed{"agent:failed", [] {
                               return record({field("request_id", string()), field("session_id", session_id()),
                                              field("capability", string()), field("error", string())});
                             }};
// mcp_start_server and the relay name the server "server_id" with its name and tool
// count; oauth_connect's start of the Google servers sends only "serverId".
const EventType kMcpServerStarted{"mcp:server_started", [] {
                                    // Two whole records rather than one with maybe() fields, which
                                    // would also accept an empty payload. A listener has to look
                                    // for both server_id and serverId.
                                    return either({record({field("server_id", string()), field("server_name", string()),
                                                           field("tools_count", number())}),
                                                   record({field("serverId", string())})});
                                  }};
const EventType kMcpServerStopped{"mcp:server_stopped", [] { return record({field("server_id", string())}); }};
const EventType kMcpServerError{"mcp:server_error", [] {
                                  return record({field("server_id", string()), field("error", string())});
                                }};
const EventType kMcpToolCalled{"mcp:tool_called", [] {
                                 return record({field("server_id", string()), field("tool_name", string()),
                                                field("session_id", nullable(string()))});
                               }};
// A tool can answer and still report an error: that arrives here with is_error true, apart from
// mcp:tool_error.
const EventType kMcpToolResult{"mcp:tool_result", [] {
                                 return record({field("server_id", string()), field("tool_name", string()),
                                                field("is_error", boolean()), field("session_id", nullable(string()))});
                               }};
// Names neither server nor session, so a listener cannot tell from the payload where the call
// went.
const EventType kMcpToolError{"mcp:tool_error", [] {
                                return record({field("error", string()), field("tool_name", string())});
                              }};
// email is required, so oauth_connect sends "" when the tokens have none. For Google this goes out
// before the servers start, so any mcp:server_started from that sign-in follows it.
const EventType kOAuthConnected{"oauth:connected", [] {
                                  return record({field("email", string()), field("provider", string())});
                                }};
// Sent only once the manager's disconnect has succeeded; a failure reaches the page as the
// command's error, without an event.
const EventType kOAuthDisconnected{"oauth:disconnected", [] { return record({field("provider", string())}); }};
// oauth_connect also returns the same text as its command error, so the page hears of one failed
// sign-in twice.
const EventType kOAuthError{"oauth:error", [] {
                              return record({field("error", string()), field("provider", string())});
                            }};
// tabData is the page's own record, passed through as it came.
const EventType kTabTransferred{
    "tab:transferred", [] {
      // insertIndex and serializedBuffer are present even without a value, as null.
      return record({field("insertIndex", nullable(number())), field("serializedBuffer", nullable(string())),
                     field("tabData", any()), field("tabId", string()), field("targetWindowId", string())});
    }};
// From create_mini_window (no source) or transfer_tab.
const EventType kTabRemoved{
    "tab:removed", [] {
      // Here maybe() means the key itself can be missing, unlike the nullable fields of
      // tab:transferred.
      return record({maybe("sourceWindowId", string()), field("tabId", string()), field("targetWindowId", string())});
    }};
const EventType kWindowClosing{"window:closing", [] {
                                 return record({field("remainingTabs", array(any())), field("windowId", string())});
                               }};
// The payload is a bare string, not a record, and the name has a hyphen where the others have a
// colon.
const EventType kMenuEvent{"menu-event", [] { return string(); }};

}  // namespace quorvel::app::commands::events
