// tools/call through the relay (token check, gate with a read-only built-in echo tool,
// audit records, registry, built-in transport) against the same JSON-RPC exchange with a
// bare Beast echo endpoint, in one run, on the same runtime and one kept-alive loopback
// connection each, the calls alternating. Prints p50 and p99 of both and the ratio
// relay / bare (target p50 <= 1.2x). Then 32 concurrent SDK clients (node, StreamableHTTPClientTransport) call
// the tool against each in turns, six seconds each in all, and the throughput ratio relay / bare is printed.
#include "mcp/relay/relay.hpp"
#include "relay_world.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/random.hpp"

#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace core = quorvel::core;
namespace relay = quorvel::core::mcp::relay;
namespace types = quorvel::core::mcp::types;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

class EchoHandler : public core::mcp::transport::BuiltinHandler {
 public:
  std::string id() const override { return "echo"; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{"echo-server", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override {
    return {types::ToolDefinition{"echo", "echo", Json{{"type", "object"}},
                                  types::ToolAnnotations{std::nullopt, true, false, false, false}}};
  }
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string, core::mcp::transport::ToolArguments arguments) override {
    auto it = arguments.find("message");
    std::string text = it != arguments.end() && it->second.is_string() ? it->second.get<std::string>() : "";
    co_return types::ToolCallResult{{types::TextContent{text}}, false};
  }
};

// The anchor: the same exchange answered by a bare Beast endpoint.
asio::awaitable<void> bare_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    if (req.method() != http::verb::post) {
      res.result(http::status::method_not_allowed);
      res.body() = R"({"error":"Method not allowed"})";
    } else if (auto msg = core::util::json::parse(req.body()); msg && msg->is_object() && msg->contains("id")) {
      Json result = Json::object();
      const std::string method = msg->value("method", "");
      if (method == "initialize") {
        result = Json{{"protocolVersion", "2025-03-26"},
                      {"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"serverInfo", {{"name", "bare"}, {"version", "1"}}}};
      } else if (method == "tools/call") {
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", (*msg)["params"]["arguments"]["message"]}}})},
                      {"isError", false}};
      }
      res.body() = core::util::json::dump(Json{{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", result}});
    } else {
      res.result(http::status::accepted);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return;
  }
}

asio::awaitable<void> bare_listen(tcp::acceptor* acceptor) {
  for (;;) {
    auto ex = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, bare_connection(std::move(socket)), asio::detached);
  }
}

// The relay with the built-in echo server behind it, and beside it a bare HTTP server
// answering the same call on the same threads: the anchor.
struct World : quorvel::bench::RelayWorld {
  tcp::acceptor bare{io};
  std::uint16_t bare_port = 0;

  World()
      : RelayWorld([](relay::SharedRegistry& registry, asio::io_context& io) {
          auto g = registry->try_lock();
          (*g)->register_builtin_handler(std::make_shared<EchoHandler>());
          (void)(*g)->register_server(types::McpServerConfig{"echo-builtin", "Echo", types::BuiltinTransport{"echo"},
                                                             std::nullopt, {}, {}, false, std::nullopt});
          auto start = (*g)->start_server("echo-builtin");
          (void)asio::co_spawn(io, std::move(start), asio::use_future).get();
        }) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    bare.open(ep.protocol());
    bare.bind(ep);
    bare.listen();
    bare_port = bare.local_endpoint().port();
    asio::co_spawn(io, bare_listen(&bare), asio::detached);
  }
  ~World() {
    asio::post(io, [this] { bare.close(); });
    stop();
  }
};

World* world = nullptr;

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Conn() { ::close(fd_); }
  // One request, its whole answer; false when the answer is not 200.
  bool round_trip(const std::string& req) {
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    for (;;) {
      auto head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos) cl = buf_.find("content-length: ");
        std::size_t len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= head_end + 4 + len) {
          bool ok = buf_.compare(9, 3, "200") == 0;
          buf_.erase(0, head_end + 4 + len);
          return ok;
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

std::string call_request(std::uint16_t port, const std::string& token) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Quorvel-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<double> relay_us, bare_us;

// Relay and bare calls alternate, each on its own kept-alive connection, so a change in
// the machine's load falls on both alike.
void BM_ToolsCallRelayThenBare(benchmark::State& state) {
  Conn relay(world->port), bare(world->bare_port);
  const std::string relay_req = call_request(world->port, world->token);
  const std::string bare_req = call_request(world->bare_port, world->token);
  auto timed = [](Conn& c, const std::string& req, std::vector<double>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.round_trip(req)) return false;
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return true;
  };
  for (auto _ : state) {
    if (!timed(relay, relay_req, relay_us) || !timed(bare, bare_req, bare_us)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_ToolsCallRelayThenBare)->Iterations(5000)->Repetitions(3);

std::vector<double> staged_us;

// The same calls with the relay's stage clocks on, apart from the ones above so that
// their stamps do not count in the ratio; the relay's p50 here shows what they cost.
void BM_ToolsCallRelayStages(benchmark::State& state) {
  Conn relay(world->port);
  const std::string relay_req = call_request(world->port, world->token);
  auto& times = *world->stage_times;
  for (auto& ns : times.ns) ns = 0;
  times.requests = 0;
  times.on = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!relay.round_trip(relay_req)) {
      state.SkipWithError("request failed");
      break;
    }
    staged_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  times.on = false;
}
BENCHMARK(BM_ToolsCallRelayStages)->Iterations(5000);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One node process with 32 SDK clients calling the tool at `port`: its calls and the
// seconds they took, or nullopt when the load did not run.
std::optional<std::pair<double, double>> sdk_load(std::uint16_t port) {
  const std::string cmd = "node '" + std::string(QUORVEL_FIXTURES_DIR) + "/node/relay_load.mjs' 'http://127.0.0.1:" +
                          std::to_string(port) + "/mcp' '" + world->token + "' 32 1.5 echo";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto j = core::util::json::parse(out);
  if (!j || !j->is_object() || (*j)["errors"] != 0) {
    std::fprintf(stderr, "load run failed: %s\n", out.c_str());
    return std::nullopt;
  }
  return std::pair{(*j)["calls"].get<double>(), (*j)["seconds"].get<double>()};
}

// Calls per second of 32 SDK clients against the relay and against the bare server. One
// node process's rate differs from the next one's by up to a tenth, and so does a client
// group's by its place in a process: each load is a process of its own, in the order
// relay, bare, bare, relay, twice, so that noise and drift fall on both alike.
std::optional<std::pair<double, double>> sdk_throughputs(std::uint16_t relay_port, std::uint16_t bare_port) {
  static constexpr int kOrder[] = {0, 1, 1, 0, 0, 1, 1, 0};  // 0 the relay, 1 the bare server
  double calls[2] = {0, 0}, secs[2] = {0, 0};
  for (const int side : kOrder) {
    const auto got = sdk_load(side == 0 ? relay_port : bare_port);
    if (!got) return std::nullopt;
    calls[side] += got->first;
    secs[side] += got->second;
  }
  return std::pair{calls[0] / secs[0], calls[1] / secs[1]};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  benchmark::RunSpecifiedBenchmarks();
  const double r50 = percentile(relay_us, 0.50), b50 = percentile(bare_us, 0.50);
  const double r99 = percentile(relay_us, 0.99), b99 = percentile(bare_us, 0.99);
  std::printf("tools/call p50: relay %.1f us, bare %.1f us, ratio %.2f (target <= 1.2)\n", r50, b50, r50 / b50);
  std::printf("tools/call p99: relay %.1f us, bare %.1f us, ratio %.2f\n", r99, b99, r99 / b99);
  if (const auto& t = *w.stage_times; t.requests > 0) {
    static constexpr const char* kNames[] = {"read", "gate", "audit", "dispatch", "write"};
    const double n = static_cast<double>(t.requests.load());
    // A stage's time at quantile `q` of the requests, from its histogram.
    auto quantile = [&t](std::size_t i, double q) {
      const auto want = static_cast<std::uint64_t>(q * static_cast<double>(t.requests.load()));
      std::uint64_t seen = 0;
      std::size_t step = 0;
      while (step + 1 < relay::StageTimes::kSteps && (seen += t.steps[i][step].load()) < want) ++step;
      return (static_cast<double>(step) + 0.5) * relay::StageTimes::kStepNs / 1000.0;
    };
    std::printf("relay stages per call, p50 / p99 (mean):");
    double p50_sum = 0;
    for (std::size_t i = 0; i < relay::StageTimes::kStages; ++i) {
      const double p50 = quantile(i, 0.50);
      p50_sum += p50;
      std::printf(" %s %.2f / %.2f (%.1f) us%s", kNames[i], p50, quantile(i, 0.99),
                  static_cast<double>(t.ns[i].load()) / n / 1000.0, i + 1 < relay::StageTimes::kStages ? "," : "");
    }
    std::printf("; p50s sum to %.1f us; relay p50 / p99 with the stage clocks on %.1f / %.1f us\n", p50_sum,
                percentile(staged_us, 0.50), percentile(staged_us, 0.99));
  }
  if (const auto rates = sdk_throughputs(w.port, w.bare_port)) {
    const auto [rt, bt] = *rates;
    std::printf("32 SDK clients: relay %.0f calls/s, bare %.0f calls/s, ratio %.2f\n", rt, bt, rt / bt);
  }
  world = nullptr;
  benchmark::Shutdown();
  return 0;
}
