// What reaches a window's page and in what order, without a display: the outbox's
// batches and answers through a recording link, and the main-thread queue's bound.
#include "main/delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel::app;
using namespace quorvel::app::shell;
using Json = nlohmann::json;

// What the page got, in the order it got it.
struct Sent {
  bool is_reply = false;
  std::string text;  // the batch's JSON, or the reply's envelope
  std::string bytes;
  std::uint64_t ticket = 0;
  std::uint64_t reply_id = 0;
};

class RecordingLink final : public PageLink {
 public:
  void send_batch(std::string events, std::string bytes, std::uint64_t ticket) override {
    sent.push_back(Sent{false, std::move(events), std::move(bytes), ticket, 0});
  }
  void send_reply(std::uint64_t reply_id, const std::string& envelope) override {
    sent.push_back(Sent{true, envelope, {}, 0, reply_id});
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }
  std::vector<Sent> sent;
};

OutputBytes bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// The events of all batches sent, by name and payload, in order.
std::vector<std::string> event_names(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) {
    if (s.is_reply) continue;
    for (const auto& e : Json::parse(s.text)) out.push_back(e[0].get<std::string>() + " " + e[1].dump());
  }
  return out;
}

TEST(Outbox, PacksEventsAndOutputIntoOneBatchInTheWireForm) {
  RecordingLink link;
  Outbox box(link);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  box.event("a", R"({"x":1})");
  box.output(R"({"session_id":"s"})", bytes_of("hey"), std::move(held));
  box.output(R"({"session_id":"t"})", bytes_of("yo!!"), nullptr);
  box.deliver();
  const auto sent = link.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            R"([["a",{"x":1}],["session:output",{"session_id":"s"},1,3,1],["session:output",{"session_id":"t"},1,4,2]])");
  EXPECT_EQ(sent[0].bytes, "heyyo!!");
  EXPECT_TRUE(box.empty());
  // The page holds the output until it says it has taken it in.
  EXPECT_EQ(box.unconsumed(), 2u);
  EXPECT_FALSE(watch.expired());
  // As the page's binding writes it.
  box.consumed(Json::parse(R"({"seqs":[1,99,"2",-1]})"));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(box.unconsumed(), 1u);
  for (const char* bad : {"null", R"({"seqs":2})", "{}", R"({"seqs":[-2,1.5,[2]]})", R"({"seq":[2]})"}) {
    box.consumed(Json::parse(bad));
    EXPECT_EQ(box.unconsumed(), 1u) << bad;
  }
  box.consumed(Json::parse(R"({"seqs":[2]})"));
  EXPECT_EQ(box.unconsumed(), 0u);
}

// An answer never overtakes an event queued before it: it ends the batch being built.
// The binding's own report goes aside: it ends nothing, and costs no batch.
TEST(Outbox, AnswersGoInOrderOrAside) {
  struct Case {
    bool aside;
    std::vector<std::string> kinds;  // what the page gets, in order
  };
  for (const Case& c : {Case{false, {"batch:e1", "reply:7", "batch:e2"}}, Case{true, {"reply:7", "batch:e1,e2"}}}) {
    RecordingLink link;
    Outbox box(link);
    box.event("e1", "1");
    box.reply(7, R"({"ok":true,"value":null})", c.aside);
    box.event("e2", "2");
    box.deliver();
    std::vector<std::string> kinds;
    for (const auto& s : link.sent) {
      if (s.is_reply) {
        kinds.push_back("reply:" + std::to_string(s.reply_id));
        continue;
      }
      std::string names;
      for (const auto& e : Json::parse(s.text)) names += (names.empty() ? "" : ",") + e[0].get<std::string>();
      kinds.push_back("batch:" + names);
    }
    EXPECT_EQ(kinds, c.kinds) << "aside " << c.aside;
    EXPECT_EQ(box.batches_in_flight(), c.aside ? 1 : 2);
  }
}

TEST(Outbox, HoldsEventsWhileBatchesAreInFlightAndSendsThemOnEachAnswer) {
  RecordingLink link;
  Outbox box(link, OutboxLimits{.batch_bytes = 40, .batches_in_flight = 2, .waiting_bytes = 1 << 20});
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    box.event("e", std::to_string(i));
    expected.push_back("e " + std::to_string(i));
  }
  box.deliver();
  auto first = link.take();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& s : first) EXPECT_GE(s.text.size(), 40u) << "a batch goes once it reaches its size";
  EXPECT_FALSE(box.empty());
  box.deliver();
  EXPECT_TRUE(link.sent.empty()) << "a third batch before an answer";
  // A reply behind the held events waits with them.
  box.reply(3, "r");
  box.deliver();
  EXPECT_TRUE(link.sent.empty());

  std::vector<Sent> all = first;
  while (!box.empty()) {
    ASSERT_TRUE(box.answered(all[all.size() - 1].ticket));
    box.deliver();
    auto more = link.take();
    ASSERT_FALSE(more.empty());
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(event_names(all), expected);
  ASSERT_TRUE(all.back().is_reply);
  EXPECT_EQ(all.back().reply_id, 3u);
}

TEST(Outbox, AnswersOfAGoneDocumentCountForNothing) {
  RecordingLink link;
  Outbox box(link, OutboxLimits{.batch_bytes = 1, .batches_in_flight = 2, .waiting_bytes = 1 << 20});
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  box.output("{}", bytes_of("x"), std::move(held));
  box.event("b", "2");
  box.event("c", "3");
  box.deliver();
  const auto old = link.take();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_FALSE(box.empty());
  // The page reloads: what it was given is not waited for, and the rest goes at once.
  EXPECT_TRUE(box.page_gone());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(box.batches_in_flight(), 0);
  box.deliver();
  const auto fresh = link.take();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(event_names(fresh), std::vector<std::string>{"c 3"});
  // The old document's late answers neither free a slot nor trip the count.
  EXPECT_FALSE(box.answered(old[0].ticket));
  EXPECT_FALSE(box.answered(old[1].ticket));
  EXPECT_EQ(box.batches_in_flight(), 1);
  EXPECT_FALSE(box.answered(fresh[0].ticket));  // nothing waits
  EXPECT_EQ(box.batches_in_flight(), 0);
  EXPECT_FALSE(box.page_gone()) << "nothing in flight";
}

// Past its bound of waiting events the outbox says so; output does not count (its
// session's budget bounds it), and once the page takes some it is below again. Nothing
// is dropped.
TEST(Outbox, FullPastItsBoundOfWaitingEventsUntilThePageTakesSome) {
  RecordingLink link;
  Outbox box(link, OutboxLimits{.batch_bytes = 100, .batches_in_flight = 1, .waiting_bytes = 50});
  box.event("x", "0");
  box.deliver();  // one batch in flight: the rest waits
  ASSERT_EQ(link.sent.size(), 1u);
  for (int i = 0; i < 5; ++i) box.output("{}", bytes_of(std::string(100, 'o')), nullptr);
  EXPECT_FALSE(box.full());
  std::vector<std::string> expected{"x 0"};
  int n = 1;
  while (!box.full()) {
    box.event("e", std::to_string(n));
    ++n;
    ASSERT_LT(n, 100);
  }
  EXPECT_GT(n, 5);  // each waits with 2 bytes of name and payload or more
  box.deliver();
  EXPECT_TRUE(box.full()) << "nothing went: the page has not answered";
  auto all = link.take();
  while (!box.empty()) {
    ASSERT_TRUE(box.answered(all.back().ticket));
    box.deliver();
    auto more = link.take();
    ASSERT_EQ(more.size(), 1u);
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_FALSE(box.full());
  std::vector<std::string> got = event_names(all);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& e) { return e.starts_with("session:output"); }), 5);
  std::erase_if(got, [](const auto& e) { return e.starts_with("session:output"); });
  for (int i = 1; i < n; ++i) expected.push_back("e " + std::to_string(i));
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------------------

struct Target {
  std::vector<int> ran;
};
using TestQueue = MainQueue<Target>;

// The queue's drains, run by the test's thread (the queue's main thread) on request.
struct Drains {
  std::mutex m;
  std::condition_variable cv;
  int requested = 0;
  TestQueue::Schedule schedule() {
    return [this](const std::shared_ptr<TestQueue>&) {
      std::lock_guard lock(m);
      ++requested;
      cv.notify_all();
    };
  }
};

TEST(MainQueue, APostFromAnotherThreadWaitsWhileTheQueueIsFullAndNothingIsLost) {
  constexpr std::size_t kBound = 8;
  Drains drains;
  auto queue = std::make_shared<TestQueue>(drains.schedule(), kBound);
  Target target;
  queue->attach(&target);
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 3 * static_cast<int>(kBound); ++i) {
      queue->post(queue, [i](Target& t) { t.ran.push_back(i); });
      ++posted;
    }
  });
  // The poster stops at the bound until the main thread makes room.
  while (queue->waiting() < kBound || posted.load() < static_cast<int>(kBound)) std::this_thread::yield();
  {
    std::unique_lock lock(drains.m);
    drains.cv.wait(lock, [&] { return drains.requested > 0; });
  }
  EXPECT_EQ(queue->waiting(), kBound);
  EXPECT_EQ(posted.load(), static_cast<int>(kBound));
  // The main thread itself never waits: past the bound its posts still go in.
  queue->post(queue, [](Target& t) { t.ran.push_back(-1); });
  EXPECT_EQ(queue->waiting(), kBound + 1);
  std::vector<int> expected;
  for (int i = 0; i < static_cast<int>(kBound); ++i) expected.push_back(i);
  expected.push_back(-1);
  while (target.ran.size() < 3 * kBound + 1) ASSERT_EQ(queue->drain([](Target&) { return true; }), &target);
  poster.join();
  for (int i = static_cast<int>(kBound); i < 3 * static_cast<int>(kBound); ++i) expected.push_back(i);
  // Taken in order; the poster's later items after what was queued when they came.
  EXPECT_EQ(target.ran, expected);
}

TEST(MainQueue, ATargetGoneReleasesAWaitingPoster) {
  Drains drains;
  auto queue = std::make_shared<TestQueue>(drains.schedule(), 1);
  Target target;
  queue->attach(&target);
  queue->post(queue, [](Target& t) { t.ran.push_back(0); });
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    queue->post(queue, [](Target& t) { t.ran.push_back(1); });
    returned = true;
  });
  while (!returned) {
    // The shell goes while the poster waits: the poster returns, what it posts is dropped
    // with the shell as everything else is.
    queue->detach();
  }
  poster.join();
  EXPECT_EQ(queue->waiting(), 0u);
  EXPECT_EQ(queue->drain([](Target&) { return true; }), nullptr);
  EXPECT_TRUE(target.ran.empty());
}

// The shell's drain: while an outbox is full, what the queue holds waits there, in order,
// and goes on once the page has taken some.
TEST(MainQueue, AFullOutboxHoldsTheQueueBackUntilThePageAnswers) {
  struct Page {
    RecordingLink link;
    Outbox box{link, OutboxLimits{.batch_bytes = 10, .batches_in_flight = 1, .waiting_bytes = 20}};
  };
  using PageQueue = MainQueue<Page>;
  int drains = 0;
  auto queue = std::make_shared<PageQueue>([&](const std::shared_ptr<PageQueue>&) { ++drains; });
  Page page;
  queue->attach(&page);
  for (int i = 0; i < 40; ++i) {
    queue->post(queue, [i](Page& p) { p.box.event("e", std::to_string(i)); });
  }
  auto drain = [&] {
    drain_to_pages(queue, [](Page& p) { return p.box.full(); }, [](Page& p) { p.box.deliver(); });
  };
  drain();
  ASSERT_EQ(page.link.sent.size(), 1u);
  EXPECT_GT(queue->waiting(), 20u) << "the queue keeps what the full outbox cannot take";
  std::vector<Sent> all;
  for (int round = 0; round < 100 && (queue->waiting() > 0 || !page.box.empty()); ++round) {
    auto sent = page.link.take();
    ASSERT_FALSE(sent.empty());
    all.insert(all.end(), sent.begin(), sent.end());
    page.box.answered(all.back().ticket);
    drain();
  }
  auto rest = page.link.take();
  all.insert(all.end(), rest.begin(), rest.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("e " + std::to_string(i));
  EXPECT_EQ(event_names(all), expected);
  EXPECT_GT(drains, 1);
}

}  // namespace
