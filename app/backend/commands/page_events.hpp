#pragma once
// The page events the commands and the session bridges send, each with its payload's
// shape. An event sent from several places is defined here once, for all of them.
#include "lib/events.hpp"

namespace quorvel::app::commands::events {

extern const EventType kSessionStatus;
extern const EventType kSessionHostKeyNew;
extern const EventType kTransferProgress;
extern const EventType kTransferCompleted;
extern const EventType kTransferFailed;
extern const EventType kDownloadCompleted;
extern const EventType kDownloadFailed;
extern const EventType kForwardCreated;
extern const EventType kForwardError;
extern const EventType kForwardClosed;
extern const EventType kPortDetected;
extern const EventType kAgentApprovalRequired;
extern const EventType kAgentCompleted;
extern const EventType kAgentDenied;
extern const EventType kAgentFailed;
extern const EventType kMcpServerStarted;
extern const EventType kMcpServerStopped;
extern const EventType kMcpServerError;
extern const EventType kMcpToolCalled;
extern const EventType kMcpToolResult;
extern const EventType kMcpToolError;
extern const EventType kOAuthConnected;
extern const EventType kOAuthDisconnected;
extern const EventType kOAuthError;
extern const EventType kTabTransferred;
extern const EventType kTabRemoved;
extern const EventType kWindowClosing;
// A menu item's id, sent by the desktop shell's menu.
extern const EventType kMenuEvent;

}  // namespace quorvel::app::commands::events
