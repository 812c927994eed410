#include "util/async_wait.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quorvel::core::util::detail {

void WaitNode::complete(boost::system::error_code ec) {
  ec_ = ec;
  if ((state_.fetch_or(kCompleted, std::memory_order_acq_rel) & kPublishing) == 0) post_resumption();
}

void WaitNode::publish_done() {
  if ((state_.fetch_and(~kPublishing, std::memory_order_acq_rel) & kCompleted) != 0) post_resumption();
}

void WaitNode::post_resumption() {
  auto ex = std::move(executor_);
  boost::asio::post(ex, [h = std::move(handler_), ec = ec_]() mutable { std::move(h)(ec); });
}

void WaitList::push(WaitNodePtr node) {
  // Cancelled nodes stay until a waker passes them; sweep them now and then so a list
  // that is rarely woken (an idle select branch) does not grow.
  if (nodes_.size() >= prune_at_) {
    std::erase_if(nodes_, [](const WaitNodePtr& n) { return n->claimed(); });
    prune_at_ = std::max<std::size_t>(16, nodes_.size() * 2);
  }
  nodes_.push_back(std::move(node));
}

bool WaitList::wake_one(Wakeups& out) {
  while (!nodes_.empty()) {
    WaitNodePtr n = std::move(nodes_.front());
    nodes_.pop_front();
    if (n->claim()) {
      out.add(std::move(n));
      return true;
    }
  }
  return false;
}

void WaitList::wake_all(Wakeups& out) {
  for (auto& n : nodes_) {
    if (n->claim()) out.add(std::move(n));
  }
  nodes_.clear();
}

std::size_t WaitList::live() const {
  return static_cast<std::size_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const WaitNodePtr& n) { return !n->claimed(); }));
}

}  // namespace quorvel::core::util::detail
