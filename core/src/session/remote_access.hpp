#pragma once
// Remote relay access over an SSH session: the table of remote ports the server
// forwards to this machine, the task that takes the server's forwarded channels and
// joins each to 127.0.0.1 at the mapped local port, and the files that let a program on
// the remote host reach the relay.
//
// The relay token never crosses the terminal: set-up writes it over exec channels into
// 0600 files under ~/.quorvel on the remote host, and the one line typed into the shell
// (starting with a space, so shells keep it out of their history) only sources the
// file that exports QUORVEL_MCP_PORT and QUORVEL_MCP_TOKEN. The bridge script sends the
// token header from its file (curl -H @file) and posts the agent's line on curl's
// standard input, so neither appears in a process list.
//
// Thread-safety: ReverseForwards' map is guarded by its mutex, held only for a single
// insert, removal or lookup; `serving` is the actor's alone.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ssh/connection.hpp"
#include "util/expected.hpp"

namespace quorvel::core::session {

struct ReverseForwards {
  // `on_ipv6`: the server listens on [::1] at the port too, besides 127.0.0.1.
  void set(uint32_t remote_port, uint16_t local_port, bool on_ipv6 = false);
  // Removes the entry; whether it listened on [::1] too (false for none).
  bool remove(uint32_t remote_port);
  std::optional<uint16_t> lookup(uint32_t remote_port) const;
  bool empty() const;

  // The channel-taking task runs for this connection.
  bool serving = false;

 private:
  struct Entry {
    uint16_t local_port = 0;
    bool on_ipv6 = false;
  };
  mutable std::mutex m_;
  std::map<uint32_t, Entry> ports_;
};

// Takes the connection's forwarded channels until it is gone; channels for a port not
// in the table are closed.
boost::asio::awaitable<void> serve_forwarded_channels(ssh::ForwardedChannels channels,
                                                      std::shared_ptr<ReverseForwards> table);
// Joins one forwarded channel to 127.0.0.1:local_port.
boost::asio::awaitable<void> proxy_ssh_channel_to_tcp(ssh::SshChannel channel, uint16_t local_port);

// The remote files, relative to ~/.quorvel.
inline constexpr const char* kBridgeScriptName = "mcp-bridge.sh";
std::string env_file_name(uint32_t remote_port);
std::string token_file_name(uint32_t remote_port);

std::string bridge_script();
// "export QUORVEL_MCP_PORT=P" and, with a token, "export QUORVEL_MCP_TOKEN=T", one a line.
std::string env_file(uint32_t remote_port, const std::optional<std::string>& token);
// "X-Quorvel-Token: T", the header file curl reads.
std::string token_header_file(const std::string& token);
// " . ~/.quorvel/mcp-env-P" and one carriage return.
std::string source_line(uint32_t remote_port);

// Writes `content` to ~/.quorvel/<name> on the remote host through an exec channel (the
// content on its standard input), created with `mode` ("600", "700") in a 0700
// directory and renamed into place. An error text when the command did not exit 0.
boost::asio::awaitable<util::Expected<void>> write_remote_private_file(ssh::SshConnection* connection,
                                                                       std::string name, std::string content,
                                                                       std::string mode);
// Removes ~/.quorvel/<name> on the remote host, if it is there.
boost::asio::awaitable<util::Expected<void>> remove_remote_file(ssh::SshConnection* connection, std::string name);

}  // namespace quorvel::core::session
