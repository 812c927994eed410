#include "main/delivery.hpp"

#include "util/invariant.hpp"

namespace quorvel::app::shell {

namespace {

std::string quoted_name(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Outbox::event(std::string_view name, std::string payload) {
  Item item;
  item.text = std::string(name);
  item.payload = std::move(payload);
  waiting_bytes_ += counted(item);
  items_.push_back(std::move(item));
}

void Outbox::output(std::string payload, OutputBytes bytes, std::shared_ptr<const void> consumed) {
  Item item;
  item.text = std::string(kSessionOutputEvent.name());
  item.payload = std::move(payload);
  item.bytes = std::move(bytes);
  item.consumed = std::move(consumed);
  items_.push_back(std::move(item));
}

void Outbox::reply(std::uint64_t reply_id, std::string envelope, bool aside) {
  Item item;
  item.is_reply = true;
  item.aside = aside;
  item.reply_id = reply_id;
  item.text = std::move(envelope);
  waiting_bytes_ += counted(item);
  items_.push_back(std::move(item));
}

void Outbox::deliver() {
  // The events as JSON, and beside them the packed ones' bytes, in order: the page
  // parses only the short JSON and gives each event its own stretch of the bytes by
  // length. At most batches_in_flight batches are on their way: what comes meanwhile
  // waits here and goes in the next one, so a busy page gets a few large batches, not a
  // flood of small ones (each costs the page a fixed share).
  std::string batch;
  std::string side;
  auto send_events = [&] {
    if (batch.empty()) return;
    batch += ']';
    ++in_flight_;
    link_.send_batch(std::move(batch), std::move(side), document_);
    batch.clear();
    side = std::string();
  };
  std::size_t taken = 0;
  for (; taken < items_.size(); ++taken) {
    auto& item = items_[taken];
    if (item.is_reply) {
      if (!item.aside) send_events();
      waiting_bytes_ -= counted(item);
      link_.send_reply(item.reply_id, item.text);
      continue;
    }
    if (in_flight_ >= limits_.batches_in_flight) break;
    waiting_bytes_ -= counted(item);
    batch += batch.empty() ? "[[" : ",[";
    batch += quoted_name(item.text);
    batch += ',';
    batch += item.payload;
    if (item.bytes) {
      // The page says when it has taken these in; until then they count against their
      // session's output in flight.
      const std::uint64_t seq = next_output_++;
      batch += ",1,";
      batch += std::to_string(item.bytes->size());
      batch += ',';
      batch += std::to_string(seq);
      side.append(reinterpret_cast<const char*>(item.bytes->data()), item.bytes->size());
      unconsumed_.emplace(seq, std::move(item.consumed));
      item.bytes.reset();
    }
    batch += ']';
    if (batch.size() + side.size() >= limits_.batch_bytes) send_events();
  }
  send_events();
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(taken));
}

bool Outbox::answered(std::uint64_t ticket) {
  if (ticket != document_) return false;
  // Each answer of this document follows its own send.
  QUORVEL_INVARIANT(in_flight_ > 0);
  --in_flight_;
  return !items_.empty();
}

void Outbox::consumed(const nlohmann::json& args) {
  const auto seqs = args.find("seqs");
  if (seqs == args.end() || !seqs->is_array()) return;
  for (const auto& seq : *seqs) {
    if (seq.is_number_unsigned()) unconsumed_.erase(seq.get<std::uint64_t>());
  }
}

bool Outbox::page_gone() {
  // Its terminals are gone with it: nothing it was given is waited for any more.
  unconsumed_.clear();
  // No answer of a batch sent to the old document is waited for.
  if (in_flight_ == 0) return false;
  in_flight_ = 0;
  ++document_;
  return !items_.empty();
}

}  // namespace quorvel::app::shell
