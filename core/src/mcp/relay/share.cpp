#include "mcp/relay/share.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::core::mcp::relay {

bool SessionSlot::take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share) {
  release();
  {
    std::lock_guard lk(load->m);
    // The entry stays when its counts are back at zero: no allocation per request, and
    // the map holds no more entries than the run has sessions with tokens.
    auto& counts = load->by_session[session];
    const std::size_t mine = counts.*kind;
    const std::size_t room = mine == 0 ? share.relay : share.relay - std::min(share.kept, share.relay);
    if (mine >= share.session) {
      refusal_ = Refusal::Session;
    } else if (load->total.*kind >= room) {
      refusal_ = Refusal::Relay;
    }
    if (refused()) return false;
    ++(counts.*kind);
    ++(load->total.*kind);
    counts_ = &counts;
  }
  load_ = std::move(load);
  kind_ = kind;
  return true;
}

void SessionSlot::release() {
  if (!load_) return;
  {
    std::lock_guard lk(load_->m);
    --(counts_->*kind_);
    --(load_->total.*kind_);
  }
  counts_ = nullptr;
  load_.reset();
}

}  // namespace quorvel::core::mcp::relay
