#pragma once
// One accepted local connection of a port forward on its way from the forward's
// listener to its session actor, which opens the SSH channel for it.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace quorvel::core::portforward {

struct ForwardedConnection {
  std::string forward_id;
  boost::asio::ip::tcp::socket stream;
  std::string remote_host;
  std::uint16_t remote_port = 0;
};

}  // namespace quorvel::core::portforward
