// The invocation parser shared by the desktop shell and the test host: good and bad
// invocations for each channel's rules, the fault's kind, text and the id known by then.
#include "lib/invocation.hpp"
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

using quorvel::app::Invocation;
using quorvel::app::InvocationError;
using quorvel::app::InvocationRules;
using quorvel::app::parse_invocation;
using Kind = InvocationError::Kind;
using nlohmann::json;

namespace {

// Requests here carry their own id and target window; no nonce is set.
const InvocationRules kTestHost{.id = true, .window = true};
// Only the nonce is set, so neither id nor window is taken from the text.
const InvocationRules kShell{.nonce = "n0nce-4711"};

// One refused text and the fault expected for it. `id` is JSON text, so a string id keeps its
// quotes, and it is "null" when the fault came before an id was accepted.
struct Bad {
  std::string text;
  Kind kind;
  std::string error;
  std::string id;
};

// Parses each text and compares kind, message and id. A text that is accepted ends the helper at
// once, since there is no error to read, and the cases after it are not checked; a mere mismatch
// lets the loop go on.
void expect_refused(const InvocationRules& rules, const std::vector<Bad>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto r = parse_invocation(c.text, rules);
    ASSERT_FALSE(r) << "accepted: " << r->cmd;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().id, c.id);
  }
}

}  // namespace

// Shows the defaults: a missing or null `args` becomes an empty object, and a missing or null
// `window` becomes "main". The id comes back as JSON text, so 1 gives `1` and "a-1" keeps its
// quotes. An empty `cmd` is accepted at this level.
TEST(InvocationParser, TestHostRequestsAreRead) {
  const struct {
    std::string text;
    std::string id, cmd, window;
    json args;
  } cases[] = {
      {R"({"id":1,"cmd":"ping"})", "1", "ping", "main", json::object()},
      {R"({"id":"a-1","cmd":"ping","args":{"k":[1,2]},"window":"mini-2"})", R"("a-1")", "ping", "mini-2",
       json{{"k", {1, 2}}}},
      {R"({"id":-9,"cmd":"","args":null,"window":null})", "-9", "", "main", json::object()},
      // Fields the channel does not read are ignored.
      {R"({"id":2,"cmd":"x","nonce":5,"extra":true})", "2", "x", "main", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_invocation(c.text, kTestHost);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->cmd, c.cmd);
    EXPECT_EQ(r->window, c.window);
    EXPECT_EQ(r->args, c.args);
  }
}

// The id column shows how far parsing got. Duplicate fields, even nested in `args`, are refused
// before the id is taken, so `{"id":1,"id":2,...}` reports "null". The id is checked before `cmd`:
// `{"id":7}` already reports 7 with its missing command, and later faults in `args` or `window`
// carry the id as well.
TEST(InvocationParser, BadTestHostRequestsAreRefusedInOrder) {
  using quorvel::core::util::json::duplicate_field;
  expect_refused(kTestHost, {
      {R"([1,2])", Kind::Malformed, "expected a JSON object", "null"},
      {R"("ping")", Kind::Malformed, "expected a JSON object", "null"},
      {R"({"id":1,"id":2,"cmd":"a"})", Kind::Malformed, duplicate_field("id"), "null"},
      {R"({"id":1,"cmd":"a","args":{"k":1,"k":2}})", Kind::Malformed, duplicate_field("k"), "null"},
      {R"({"cmd":"a"})", Kind::Malformed, "missing field `id`", "null"},
      {R"({"id":1.5,"cmd":"a"})", Kind::Malformed, "`id` must be an integer or a string", "null"},
      {R"({"id":true,"cmd":"a"})", Kind::Malformed, "`id` must be an integer or a string", "null"},
      {R"({"id":null,"cmd":"a"})", Kind::Malformed, "`id` must be an integer or a string", "null"},
      {R"({"id":{"n":1},"cmd":"a"})", Kind::Malformed, "`id` must be an integer or a string", "null"},
      // Beyond 64 bits the number is read as a float.
      {R"({"id":123456789012345678901234567890,"cmd":"a"})", Kind::Malformed,
       "`id` must be an integer or a string", "null"},
      {R"({"id":7})", Kind::MissingCmd, "missing field `cmd`", "7"},
      {R"({"id":7,"cmd":["a"]})", Kind::Malformed, "`cmd` must be a string", "7"},
      {R"({"id":"q","cmd":"a","args":[1]})", Kind::Malformed, "`args` must be an object", R"("q")"},
      {R"({"id":"q","cmd":"a","args":"x"})", Kind::Malformed, "`args` must be an object", R"("q")"},
      {R"({"id":3,"cmd":"a","window":5})", Kind::Malformed, "`window` must be a string", "3"},
  });
}

// The accepted text has `"id":true` and `"window":3`, which the test host's rules would refuse;
// here they are ignored.
TEST(InvocationParser, ShellInvocationsNeedThisWindowsNonceFirst) {
  auto ok = parse_invocation(R"({"nonce":"n0nce-4711","cmd":"ping","args":{"a":1},"id":true,"window":3})", kShell);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->cmd, "ping");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(ok->args, (json{{"a", 1}}));
  // The shell reads neither an id nor a window from the text.
  EXPECT_EQ(ok->id, "");
  EXPECT_EQ(ok->window, "");

  // The nonce must match in full: one character short, one too many, or a number instead of a
  // string all give the same fault. Only a text that is no object is refused ahead of it. Every id
  // is "null", because these rules never read one.
  expect_refused(kShell, {
      {R"([])", Kind::Malformed, "expected a JSON object", "null"},
      {R"({"cmd":"ping"})", Kind::Nonce, "nonce does not match", "null"},
      {R"({"nonce":"n0nce-471","cmd":"ping"})", Kind::Nonce, "nonce does not match", "null"},
      {R"({"nonce":"n0nce-47110","cmd":"ping"})", Kind::Nonce, "nonce does not match", "null"},
      {R"({"nonce":1,"cmd":"ping"})", Kind::Nonce, "nonce does not match", "null"},
      // The nonce is checked before anything else in the object.
      {R"({"nonce":"wrong","args":[]})", Kind::Nonce, "nonce does not match", "null"},
      {R"({"nonce":"n0nce-4711"})", Kind::MissingCmd, "missing field `cmd`", "null"},
      {R"({"nonce":"n0nce-4711","cmd":1})", Kind::Malformed, "`cmd` must be a string", "null"},
      {R"({"nonce":"n0nce-4711","cmd":"a","args":[]})", Kind::Malformed, "`args` must be an object", "null"},
  });
}

// Covers both ends of the size range: an 8 MiB argument has to arrive complete, while texts that
// are not one well-formed document must be refused under both sets of rules.
TEST(InvocationParser, HugeAndBrokenTextsAreRefusedOrReadWhole) {
  // A large argument is read whole.
  const std::string big(8u << 20, 'x');
  auto r = parse_invocation(R"({"id":1,"cmd":"write","args":{"data":")" + big + R"("}})", kTestHost);
  ASSERT_TRUE(r) << r.error().text;
  // Takes a reference to the stored string, so the large value is not copied just to measure it.
  EXPECT_EQ(r->args["data"].get_ref<const std::string&>().size(), big.size());

  // Deep nesting, a cut-off text, trailing text and an empty line are refused as text.
  for (const std::string& text : {R"({"id":1,"cmd":"a","args":{"x":)" + std::string(200000, '[') +
                                      std::string(200000, ']') + "}}",
                                  std::string(R"({"id":1,"cmd":"a")"), std::string(R"({"id":1,"cmd":"a"} {})"),
                                  std::string()}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The shell's rules give Malformed here and not Nonce, as the text has to parse before a nonce
    // can be looked up in it.
    for (const auto& rules : {kTestHost, kShell}) {
      auto bad = parse_invocation(text, rules);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().kind, Kind::Malformed);
      // The cut-off text does contain an id, yet "null" is reported: nothing is taken from a text
      // that fails to parse as a whole.
      EXPECT_EQ(bad.error().id, "null");
      // The expected message comes from the JSON reader itself, so the test checks that the parser
      // passes it on unchanged without fixing its wording here.
      auto doc = quorvel::core::util::json::parse_document(text);
      ASSERT_FALSE(doc);
      EXPECT_EQ(bad.error().text, doc.error());
    }
  }
}
