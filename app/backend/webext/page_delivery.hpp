// What the shell and its module in the web process say to each other: the shell's
// delivery of events to a page is one message of this name whose parameters are
// (batch, bytes): the events as JSON text and the output entries' bytes, one after the
// other. The module answers once the page's binding has taken the delivery in.
#pragma once

namespace quorvel::app::webext {

inline constexpr const char* kDeliverMessage = "quorvel:deliver";
inline constexpr const char* kDeliverParameters = "(say)";
inline constexpr const char* kDeliveredMessage = "quorvel:delivered";
// The module's file name in the directory the shell hands WebKit.
inline constexpr const char* kModuleFile = "libquorvel-page-delivery.so";

}  // namespace quorvel::app::webext
