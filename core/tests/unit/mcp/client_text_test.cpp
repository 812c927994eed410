// A tool result taken as text (for the relay to pass on) against the same result read as
// a value and turned back into one: the same text, and the same error, whatever the
// server answers.
#include "mcp/client/client.hpp"

#include "fixtures/http_peer.hpp"
#include "support/async_run.hpp"
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace quorvel::core::mcp;
using nlohmann::json;
using quorvel::test::AsyncRunner;
using quorvel::test::HttpPeer;
using quorvel::test::HttpPeerRequest;
using quorvel::test::HttpPeerResponse;
namespace uj = quorvel::core::util::json;

namespace {

// Splices `rest` in unparsed, so a case can hold what a JSON value could not, such as a member
// given twice or a body cut short. `rest` needs at least one member and no comma at either end.
// The closing brace is added even to a body cut off, where it closes only the innermost open
// object.
std::string envelope(const json& id, const std::string& rest) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + "," + rest + "}";
}

// The server answers "tools/call" with the body `call_body` gives for the request's id.
struct Server {
  // Looked up when a request comes in, so it may be set after construction but must be set before
  // the first tool call. It stands before the peer so that it is built earlier and destroyed later
  // than the handler that uses it.
  std::function<HttpPeerResponse(const json& id)> call_body;
  // The handler holds this object's address, so a Server must stay where it was built; the tests
  // make a new one in place for each case.
  HttpPeer peer{[this](const HttpPeerRequest& r) {
    auto msg = json::parse(r.body);
    // A message without an id is a notification. It gets no JSON-RPC answer, just an accepted
    // status with an empty body.
    if (!msg.contains("id")) return HttpPeerResponse{202, {}, ""};
    const auto id = msg.at("id");
    const auto method = msg.at("method").get<std::string>();
    if (method == "initialize") {
      return HttpPeerResponse{200, {{"Content-Type", "application/json"}},
                              envelope(id, R"("result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
                                           R"("serverInfo":{"name":"t","version":"1"}})")};
    }
    if (method == "tools/list") {
      return HttpPeerResponse{200, {{"Content-Type", "application/json"}},
                              envelope(id, R"("result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]})")};
    }
    return call_body(id);
  }};

  types::McpServerConfig config() const {
    return {"h", "H", types::HttpTransport{"http://127.0.0.1:" + std::to_string(peer.port())}, std::nullopt, {}, {},
            false, std::nullopt};
  }
};

// The two calls of a case carry different ids: texts that quote them are compared without.
std::string without_ids(std::string e) {
  // initialize takes id 1 and tools/list id 2, so call_tool sends 3 and call_tool_text 4. Both
  // spellings are needed: an error may quote the body, with "id":3, or name the id in its own
  // words, as id 3.
  for (const char* id : {"\"id\":3", "\"id\":4", "id 3", "id 4"}) {
    // The search starts from the front after each replacement and still ends, because "ID" in
    // capitals matches none of the patterns.
    for (auto at = e.find(id); at != std::string::npos; at = e.find(id)) e.replace(at, std::strlen(id), "ID");
  }
  return e;
}

}  // namespace

// Each case is served to call_tool and then to call_tool_text over one connection, and the value's
// outcome is the measure for the text's. The bad cases often hold more than one fault or a fault
// in an odd place, so both ways must also agree on which error comes first.
TEST(ClientToolText, TheTextIsWhatTheValueWouldGiveAndSoIsTheError) {
  struct Case {
    const char* name;
    std::string rest;  // the envelope's members after the id
    // The expected outcome is written down, so that both ways failing alike on a good answer is
    // not taken for agreement.
    bool ok;
  } cases[] = {
      {"every kind of item",
       R"("result":{"content":[{"type":"text","text":"a\u0001\"b"},{"type":"image","data":"QQ==","mimeType":"image/png"},)"
       R"({"type":"audio","data":"QQ==","mimeType":"audio/wav"},{"type":"resource","resource":{"uri":"u","text":"t"}}],)"
       R"("isError":true})",
       true},
      {"members the record does not know",
       R"("result":{"structuredContent":{"x":1},"_meta":{},"content":[{"text":"a","type":"text","annotations":{"p":1}}]})", true},
      {"no content items", R"("result":{"content":[]})", true},
      {"content given twice, the last counts", R"("result":{"content":[{"type":"bad"}],"content":[{"type":"text","text":"b"}]})",
       true},
      {"an unknown item type", R"("result":{"content":[{"type":"text","text":"a"},{"type":"video"}]})", false},
      {"an item without its text", R"("result":{"content":[{"type":"text"}]})", false},
      {"an item error before an isError error", R"("isError":1,"result":{"isError":"no","content":[{"type":"x"}]})", false},
      {"isError not a boolean", R"("result":{"isError":"no","content":[]})", false},
      {"content missing", R"("result":{"isError":false})", false},
      {"content not a list", R"("result":{"content":{"type":"text"}})", false},
      {"result a list", R"("result":[{"content":[]}])", false},
      {"result null", R"("result":null)", false},
      {"no result", R"("other":1)", false},
      {"an error member", R"("error":{"code":-32000,"message":"boom"},"result":{"content":[]})", false},
      {"an unreadable error member", R"("error":{"code":"x"})", false},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    // Holding the case by reference is enough: the server is destroyed at the end of each pass,
    // before the loop moves on.
    s.call_body = [&c](const json& id) {
      return HttpPeerResponse{200, {{"Content-Type", "application/json"}}, envelope(id, c.rest)};
    };
    auto connected = rt.run(client::McpClient::connect(rt.executor(), s.config()));
    ASSERT_TRUE(connected) << connected.error().display();
    auto value = rt.run((*connected)->call_tool("t", {}));
    auto text = rt.run((*connected)->call_tool_text("t", {}));
    ASSERT_EQ(value.has_value(), c.ok) << (value ? uj::dump(uj::to_value(*value)) : value.error().display());
    ASSERT_EQ(text.has_value(), c.ok) << (text ? **text : text.error().display());
    if (c.ok) {
      // Compared byte for byte with the value written out again, not with what the server sent. A
      // case whose members come in another order or twice must therefore come out as the writer
      // would put it.
      EXPECT_EQ(**text, uj::dump(uj::to_value(*value)));
    } else {
      EXPECT_EQ(without_ids(text.error().display()), without_ids(value.error().display()));
    }
  }
}

// Answers that are no response fail as the transport's own reading fails, and an event
// stream is searched for the answer by its id.
TEST(ClientToolText, BodiesThatAreNoResponseAndEventStreams) {
  // No outcome is written down here; the two ways need only agree. The cut-off case stays
  // unreadable although envelope() adds a brace: that closes the text item, while the list, the
  // result and the envelope remain open.
  struct Case {
    const char* name;
    std::function<HttpPeerResponse(const json& id)> body;
  } cases[] = {
      {"not JSON", [](const json&) { return HttpPeerResponse{200, {}, "not json"}; }},
      {"no jsonrpc member",
       [](const json& id) { return HttpPeerResponse{200, {}, R"({"id":)" + id.dump() + R"(,"result":{"content":[]}})"}; }},
      {"cut off in the content",
       [](const json& id) { return HttpPeerResponse{200, {}, envelope(id, R"("result":{"content":[{"type":"text")")}; }},
      {"an event stream",
       [](const json& id) {
         // The first event has the right id but also a method, which makes it a request from the
         // server, and the second has no id at all. Both must be passed over to reach the third,
         // the answer.
         return HttpPeerResponse{
             200,
             {{"Content-Type", "text/event-stream"}},
             "data: {\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"method\":\"roots/list\"}\n\n" +
                 "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n" + "data: " +
                 envelope(id, R"("result":{"content":[{"type":"text","text":"sse"}]})") + "\n\n"};
       }},
      {"an event stream without the answer",
       [](const json&) {
         // 999 is the id of neither call, so the stream ends without an answer. without_ids leaves
         // it alone, and it must read the same in both errors.
         return HttpPeerResponse{200, {{"Content-Type", "text/event-stream"}}, "data: {\"jsonrpc\":\"2.0\",\"id\":999}\n\n"};
       }},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.call_body = c.body;
    auto connected = rt.run(client::McpClient::connect(rt.executor(), s.config()));
    ASSERT_TRUE(connected) << connected.error().display();
    auto value = rt.run((*connected)->call_tool("t", {}));
    auto text = rt.run((*connected)->call_tool_text("t", {}));
    ASSERT_EQ(value.has_value(), text.has_value()) << (text ? **text : text.error().display());
    if (value) {
      EXPECT_EQ(**text, uj::dump(uj::to_value(*value)));
    } else {
      EXPECT_EQ(without_ids(text.error().display()), without_ids(value.error().display()));
      // Ties the failure to the transport. Equal texts alone would not show which layer the error
      // is filed under.
      EXPECT_EQ(text.error().kind, client::McpClientError::Kind::Http);
    }
  }
}
