// An answer's head written by hand against the bytes Beast's serializer writes for it.
#include "util/http/answer_head.hpp"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bh = boost::beast::http;

// One head to build; the name labels a failing case in the test output.
struct AnswerCase {
  const char* name;
  unsigned version;
  unsigned status;
  const char* reason;  // none: the standard phrase
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(AnswerHead, TheSerializersBytes) {
  const AnswerCase cases[] = {
      {"the usual answer", 11, 200, nullptr,
       {{"Content-Type", "application/json"}, {"Date", "Thu, 24 Dec 2026 10:00:00 GMT"}, {"Content-Length", "42"}}},
      {"HTTP/1.0 kept alive", 10, 202, nullptr, {{"Connection", "keep-alive"}, {"Content-Length", "0"}}},
      {"refused and closing", 11, 429, nullptr, {{"Content-Length", "10"}, {"Connection", "close"}}},
      {"a status without a standard phrase", 11, 599, nullptr, {}},
      {"a phrase of its own", 11, 404, "Nowhere", {{"X-Custom", ""}}},
      {"a name given twice keeps both, in order", 11, 405, nullptr, {{"Allow", "POST"}, {"Vary", "a"}, {"Allow", "GET"}}},
  };
  // The expected text is not spelled out but taken from Beast for the same response, so the two
  // must agree byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast lets a number without an enumerator, such as 599, through to the head.
    bh::response<bh::empty_body> res{static_cast<bh::status>(c.status), c.version};
    // With no reason set, Beast's serializer writes its own phrase for the status.
    if (c.reason) res.reason(c.reason);
    // insert() keeps an earlier field of the same name, where set() would replace it and lose the
    // first Allow.
    for (const auto& [k, v] : c.fields) res.insert(k, v);
    std::ostringstream serialized;
    serialized << res;
    EXPECT_EQ(quorvel::core::util::http::answer_head_text(res), serialized.str());
  }
}

}  // namespace
