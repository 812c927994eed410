// The JSON-RPC envelope: ids, constructors, exact text, strict reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "mcp/types/jsonrpc.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;

namespace {

// Pins the JSON-RPC envelope by comparing exact written text and exact reader messages for
// requests, responses and notifications. An id is a signed 64-bit integer or a string, and the two
// kinds stay unequal even with the same digits, which matching answers to pending requests relies
// on. The record readers are strict about member types and required members but loose about
// meaning, while answer_id is a lighter scan that yields an id only for text shaped like an
// answer. The message here is expected for ids of a wrong kind or out of range alike.
constexpr const char* kBadId = "data did not match any variant of untagged enum JsonRpcId";

TEST(JsonRpcId, IntegerAndStringAreDifferentIds) {
  // The quotes decide the kind: "7" stays a string and is written back quoted, so a peer sees the
  // id exactly as it sent it.
  auto s = json::read<JsonRpcRequest>(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->id.is_string());
  EXPECT_EQ(json::write(*s), R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
  auto r = json::read<JsonRpcResponse>(R"({"jsonrpc":"2.0","id":7,"result":{}})");
  ASSERT_TRUE(r);
  EXPECT_NE(s->id, r->id);
  // Lookup in a hash map needs equality to respect the kind: "7" must miss the entry stored under
  // 7, or an answer could settle the wrong request.
  std::unordered_map<JsonRpcId, int> pending{{JsonRpcId(7), 1}};
  EXPECT_EQ(pending.count(s->id), 0u);
  EXPECT_EQ(pending.count(r->id), 1u);
  // String ids keep their quotes in to_text, so 5 and "5" differ as text too, and an empty id
  // still shows as two quotes.
  EXPECT_EQ(JsonRpcId(5).to_text(), "5");
  EXPECT_EQ(JsonRpcId("5").to_text(), "\"5\"");
  EXPECT_EQ(JsonRpcId("").to_text(), "\"\"");
}

// How a transport tells an answer from the server's own messages: by its id, the rest
// walked over but not parsed.
TEST(JsonRpcId, AnAnswersIdIsFoundWithoutReadingTheRest) {
  // The id may follow the result, an id nested in the result is ignored, and of two top-level ids
  // the last wins. A method key, even a null one, means the text is not an answer. The text cut
  // off after "result": gives nothing although its id came first, so an id counts only once the
  // whole object has been walked.
  struct Case {
    const char* text;
    std::optional<JsonRpcId> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", JsonRpcId(7)},
      {R"({"id":"7","error":{"code":1,"message":"m"}})", JsonRpcId("7")},
      {R"({"result":{"a":[1,2,{"id":9}]},"id":3})", JsonRpcId(3)},
      {R"({"id":1,"id":2})", JsonRpcId(2)},
      {R"({"jsonrpc":"2.0","id":4,"method":"roots/list"})", std::nullopt},
      {R"({"method":null,"id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", std::nullopt},
      {R"({"id":null,"error":{"code":-32700,"message":"m"}})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"id":5,"result":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_id(c.text), c.id) << c.text;
}

TEST(JsonRpcId, ReadsOnlyInt64AndStrings) {
  // The bounds are those of int64: 9223372036854775807 is read, and one more is refused instead of
  // wrapping or being rounded. A fraction or exponent is refused even where the value is whole, as
  // in 1.0 and 1e3.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"-9223372036854775808", true}, {"9223372036854775807", true}, {"0", true}, {"\"\"", true},
      {"\"x\"", true},  {"null", false}, {"1.0", false}, {"1e3", false}, {"true", false}, {"false", false},
      {"18446744073709551615", false}, {"9223372036854775808", false}, {"-9223372036854775809", false},
      {"[1]", false}, {"{}", false},
  };
  for (const auto& c : cases) {
    // Reading from text and converting from a parsed value are separate ways in, and both must
    // accept the same ids and refuse the others with the same message.
    auto t = json::read<JsonRpcId>(c.text);
    auto v = json::from_value<JsonRpcId>(json::Json::parse(c.text));
    EXPECT_EQ(bool(t), c.ok) << c.text;
    EXPECT_EQ(bool(v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->to_text(), c.text);  // written back unchanged
    } else {
      EXPECT_EQ(t.error(), kBadId) << c.text;
      EXPECT_EQ(v.error(), kBadId) << c.text;
    }
  }
  // Inside a response the id's message comes through unchanged, with no field name added.
  for (const char* id : {"null", "1.0", "true", "18446744073709551615"}) {
    auto r = json::read<JsonRpcResponse>(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kBadId) << id;
  }
}

TEST(JsonRpcRecords, ConstructorsWriteTheExactText) {
  // With no params argument the key is left out, not written as null.
  EXPECT_EQ(json::write(JsonRpcRequest::make(1, "tools/list")), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(json::write(JsonRpcNotification::make("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The envelope keeps its declared order, but params is a Json value whose object keys come out
  // sorted, so b and a change places.
  EXPECT_EQ(json::write(JsonRpcRequest::make(INT64_MIN, "a", json::Json::parse(R"({"b":1,"a":[true,null]})"))),
            R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"a","params":{"a":[true,null],"b":1}})");
  // A result set to null is still a present result, so the key is written.
  EXPECT_EQ(json::write(JsonRpcResponse::success(JsonRpcId("x"), nullptr)), R"({"jsonrpc":"2.0","id":"x","result":null})");
  EXPECT_EQ(json::write(JsonRpcResponse::failure(3, error_code::method_not_found, error_text::method_not_found("x/y"))),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: x/y"}})");
  // In the raw literal, \n is a backslash and a letter: the writer escapes the line break, which
  // keeps a message on one line.
  EXPECT_EQ(json::write(JsonRpcNotification::make("m\nx", json::Json::array())),
            R"({"jsonrpc":"2.0","method":"m\nx","params":[]})");
  JsonRpcError e{INT64_MAX, "a\tb", json::Json("d")};
  EXPECT_EQ(json::write(e), R"({"code":9223372036854775807,"message":"a\tb","data":"d"})");
}

TEST(JsonRpcRecords, NullMembersReadAsAbsent) {
  // Null and missing are the same to the reader for optional members, so a null params does not
  // survive a read and a write.
  auto q = json::read<JsonRpcRequest>(R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->params);
  EXPECT_EQ(json::write(*q), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  // The writer emits "result":null, yet reading it back leaves result unset. After one trip, a
  // null success can no longer be told from a response with neither member.
  auto r = json::read<JsonRpcResponse>(json::write(JsonRpcResponse::success(1, nullptr)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->result);
  auto e = json::read<JsonRpcResponse>(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","data":null}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->error->data);
  EXPECT_FALSE(json::read<JsonRpcResponse>(R"({"jsonrpc":"2.0","id":1,"error":null})")->error);
}

TEST(JsonRpcRecords, ReadsWhatItMayAndKeepsIt) {
  // Both result and error, or neither: read and written as they are.
  const char* both = R"({"jsonrpc":"2.0","id":2,"result":[1],"error":{"code":-1,"message":""}})";
  // The reader does not insist on exactly one of result and error, nor on the value of jsonrpc:
  // "1.0" is kept and written back. Code that depends on either has to check it after reading.
  EXPECT_EQ(json::write(*json::read<JsonRpcResponse>(both)), both);
  EXPECT_EQ(json::write(*json::read<JsonRpcResponse>(R"({"id":2,"jsonrpc":"1.0"})")), R"({"jsonrpc":"1.0","id":2})");
  // A request line also reads as a response and as a notification.
  const char* line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Unknown keys are skipped, so a successful read as a response does not prove that the text is
  // one; here both result and error are unset.
  auto as_resp = json::read<JsonRpcResponse>(line);
  ASSERT_TRUE(as_resp);
  EXPECT_EQ(as_resp->id, JsonRpcId(1));
  EXPECT_FALSE(as_resp->result || as_resp->error);
  auto as_note = json::read<JsonRpcNotification>(line);
  ASSERT_TRUE(as_note);
  EXPECT_EQ(as_note->method, "ping");
  // Any key order, unknown keys with any value, whitespace around.
  auto q = json::read<JsonRpcRequest>(
      " \r\n{\"x\":{\"deep\":[[{}]]},\"method\":\"m\",\"params\":{\"z\":1,\"a\":2},\"id\":9,\"jsonrpc\":\"2.0\"}\r\n");
  ASSERT_TRUE(q) << q.error();
  // Writing gives the normal form: envelope order restored, x gone, and the params keys sorted.
  EXPECT_EQ(json::write(*q), R"({"jsonrpc":"2.0","id":9,"method":"m","params":{"a":2,"z":1}})");
}

TEST(JsonRpcRecords, RefusesWithTheReaderText) {
  // Only whitespace may follow the record, so a second object is refused just like a stray letter.
  // A wrong type for jsonrpc is an error, though its text is not checked.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", "duplicate field `method`"},
      {R"({"jsonrpc":"2.0","method":"a"})", "missing field `id`"},
      {R"({"id":1,"method":"a"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"method":"a"}x)", "trailing characters"},
      {R"({"jsonrpc":"2.0","id":1,"method":"a"} {})", "trailing characters"},
      {R"({"jsonrpc":2,"id":1,"method":"a"})", "invalid type: integer `2`, expected a string"},
      {R"(["2.0",1,"a"])", "invalid type: a sequence, expected struct JsonRpcRequest"},
      {R"(null)", "invalid type: null, expected struct JsonRpcRequest"},
  };
  for (const auto& c : cases) {
    auto r = json::read<JsonRpcRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The two number messages differ on purpose: -32600.0 is the wrong type even though it is whole,
  // while 9223372036854775808 is an integer that does not fit i64.
  struct RespCase {
    const char* error_member;
    const char* error;
  } resp_cases[] = {
      {R"({"code":-32600.0,"message":"m"})", "invalid type: floating point `-32600.0`, expected i64"},
      {R"({"code":9223372036854775808,"message":"m"})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"code":1})", "missing field `message`"},
      {R"("oops")", "invalid type: a string, expected struct JsonRpcError"},
  };
  for (const auto& c : resp_cases) {
    // Each fragment becomes the error member of a valid response, and the nested record's message
    // must reach the caller unchanged.
    auto r = json::read<JsonRpcResponse>(std::string(R"({"jsonrpc":"2.0","id":1,"error":)") + c.error_member + "}");
    ASSERT_FALSE(r) << c.error_member;
    EXPECT_EQ(r.error(), c.error) << c.error_member;
  }
  EXPECT_EQ(json::read<JsonRpcNotification>("[]").error(), "invalid type: a sequence, expected struct JsonRpcNotification");
  EXPECT_EQ(json::read<JsonRpcResponse>("1").error(), "invalid type: integer `1`, expected struct JsonRpcResponse");
}

TEST(JsonRpcRecords, NestingLimitCountsTheRecordAsTheFirstLevel) {
  auto with_params = [](int levels) {  // the record's own object plus `levels` nested arrays
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)") + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // With the record as one level, 126 arrays make 127 levels and pass; 127 arrays make 128 and are
  // refused.
  EXPECT_TRUE(json::read<JsonRpcRequest>(with_params(126)));
  EXPECT_EQ(json::read<JsonRpcRequest>(with_params(127)).error(), "recursion limit exceeded");
}

TEST(JsonRpcRecords, ErrorTexts) {
  EXPECT_EQ(error_text::parse_error, "Parse error");
  EXPECT_EQ(error_text::params_required, "params 필요");
  // The texts that take an argument append it after a colon and a space, without quoting it.
  EXPECT_EQ(error_text::unsupported_method("a/b"), "지원하지 않는 메서드: a/b");
  EXPECT_EQ(error_text::invalid_params("missing field `name`"), "잘못된 파라미터: missing field `name`");
  EXPECT_EQ(error_text::resource_read_failed("x"), "리소스 읽기 실패: x");
  // The first three codes are defined by JSON-RPC itself; -32000 to -32002 lie in the range it
  // leaves to implementations.
  EXPECT_EQ(error_code::parse_error, -32700);
  EXPECT_EQ(error_code::invalid_params, -32602);
  EXPECT_EQ(error_code::internal_error, -32603);
  EXPECT_EQ(error_code::builtin_tool_failed, -32000);
  EXPECT_EQ(error_code::tool_call_refused, -32001);
  EXPECT_EQ(error_code::resource_read_failed, -32002);
}

}  // namespace
