/*
 * Splits an event stream into lines and gathers their data into events under a byte limit. feed
 * cuts the bytes at line feeds, keeps an unfinished tail in partial_ and passes whole lines to
 * line, which fills data_ and calls on_event at an empty line. finish flushes what is left, and
 * the first result other than Ended is kept in done_.
 */
#include "mcp/transport/sse.hpp"


namespace quorvel::core::mcp::transport {

namespace {
// "data:", a space and a carriage return around a line's value.
constexpr std::size_t kLineFrame = 7;
}  // namespace

SseScan SseReader::line(std::string_view l, const OnEvent& on_event) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    // has_data_ rather than data_.empty() decides, so a lone "data:" line still delivers an event
    // with empty data.
    if (!has_data_) return SseScan::Ended;
    const bool stop = on_event(data_);
    data_.clear();
    has_data_ = false;
    return stop ? SseScan::Stopped : SseScan::Ended;
  }
  if (l.substr(0, 5) != "data:") return SseScan::Ended;
  auto v = l.substr(5);
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const std::size_t added = v.size() + (has_data_ ? 1 : 0);
  // data_ never exceeds limit_, so the subtraction cannot wrap. With limit 10 and 6 bytes held, a
  // 3-byte value plus its joining line feed just fits; 4 bytes do not.
  if (added > limit_ - data_.size()) return SseScan::EventTooLarge;
  if (has_data_) data_.push_back('\n');
  data_.append(v);
  has_data_ = true;
  return SseScan::Ended;
}

SseScan SseReader::feed(std::string_view bytes, const OnEvent& on_event) {
  if (done_ != SseScan::Ended) return done_;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // A line is kept only while it could still be part of an event within the limit.
    const std::size_t pending = partial_.size() + piece.size();
    // The first test keeps the subtraction from wrapping. With limit 10 and no data held, 17
    // pending bytes pass and 18 end the scan.
    if (pending > kLineFrame && pending - kLineFrame > limit_ - data_.size()) return done_ = SseScan::EventTooLarge;
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    SseScan r;
    if (partial_.empty()) {
      r = line(piece, on_event);
    } else {
      partial_.append(piece);
      r = line(partial_, on_event);
      partial_.clear();
    }
    if (r != SseScan::Ended) return done_ = r;
    bytes.remove_prefix(nl + 1);
  }
  return SseScan::Ended;
}

SseScan SseReader::finish(const OnEvent& on_event) {
  if (done_ != SseScan::Ended) return done_;
  SseScan r = SseScan::Ended;
  if (!partial_.empty()) {
    r = line(partial_, on_event);
    partial_.clear();
  }
  // An empty line closes the last event when the stream ended without one.
  if (r == SseScan::Ended) r = line("", on_event);
  return done_ = r;
}

SseScan scan_sse_events(std::string_view body, std::size_t event_limit,
                        const std::function<bool(std::string_view data)>& on_event) {
  SseReader reader(event_limit);
  const SseScan fed = reader.feed(body, on_event);
  if (fed != SseScan::Ended) return fed;
  return reader.finish(on_event);
}

std::vector<std::string> sse_events(std::string_view body) {
  std::vector<std::string> events;
  scan_sse_events(body, std::numeric_limits<std::size_t>::max(), [&events](std::string_view data) {
    events.emplace_back(data);
    // Returning false keeps the scan going to the end of the body.
    return false;
  });
  return events;
}

}  // namespace quorvel::core::mcp::transport
