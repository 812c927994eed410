#pragma once
// Fault injection on a stdio MCP transport's pipes: fails the n-th read or write
// (0-based, counted over stdin, stdout and stderr together), so a test can sweep n over
// a whole exchange. Thread-safe: the transport asks from its reader tasks.
#include "mcp/transport/stdio.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel::test {

class FailNthPipeOp {
 public:
  explicit FailNthPipeOp(int fail_at);

  // For StdioOptions::pipe_fault; every copy counts on this object's counter.
  std::function<boost::system::error_code(core::mcp::transport::StdioPipe)> hook() const;
  // The pipe whose operation was failed, once it was.
  std::optional<core::mcp::transport::StdioPipe> failed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

const char* pipe_name(core::mcp::transport::StdioPipe pipe);

// Descriptors this process has open, and the child processes it has (zombies too).
int open_descriptor_count();
int child_process_count();

}  // namespace quorvel::test
