/*
 * Admits connections up to a cap and ends the run. Both paths pick the connections to close under
 * `m_` but close them after releasing it, each on its own strand, because socket and timer belong
 * there. Ranks change on the connections' strands without `m_`, so a choice made in `add` counts
 * only once `evict` has swapped the rank it saw.
 */
#include "mcp/relay/admission.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;

RunControl::Added RunControl::add(std::uint64_t id, const std::shared_ptr<Connection>& conn, std::size_t cap) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lk(m_);
    if (stopping_) return Added::Stopping;
    // A candidate that took a request meanwhile holds: look again.
    for (std::size_t tries = 0; connections_.size() >= cap && tries < cap; ++tries) {
      auto victim = connections_.end();
      std::uint64_t lowest = Connection::kEvicted;
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        auto s = it->second.lock();
        if (!s) {  // already ending
          victim = it;
          break;
        }
        const std::uint64_t r = s->rank();
        if (r == Connection::kHolds || r >= lowest) continue;
        lowest = r;
        victim = it;
        // The map runs in accept order, so the first one without a token is the lowest.
        if (r < Connection::kIdle) break;
      }
      if (victim == connections_.end()) break;
      auto s = victim->second.lock();
      // An expired entry skips `evict` and is just erased: it frees a place with nothing to close.
      if (s && !s->evict(lowest)) continue;
      evicted = std::move(s);
      connections_.erase(victim);
    }
    if (connections_.size() >= cap) return Added::Full;
    connections_.emplace(id, conn);
  }
  if (evicted) asio::post(evicted->get_executor(), [evicted] { evicted->close(); });
  return Added::Yes;
}

void RunControl::shutdown() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(m_);
    if (stopping_) return;
    // Set under the mutex `add` checks it with, so no connection enters the table after the sweep
    // below.
    stopping_ = true;
    for (auto& [id, weak] : connections_)
      if (auto s = weak.lock()) open.push_back(std::move(s));
    connections_.clear();
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& s : open) {
    asio::post(s->get_executor(), [s] { s->close(); });
  }
}

}  // namespace quorvel::core::mcp::relay
