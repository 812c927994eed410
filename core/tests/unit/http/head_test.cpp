// A response head read line by line, and what a redirect changes, without a server.
#include "util/http/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http = quorvel::core::util::http;
using http::HeadLine;

// One row of the head table: raw lines go one by one into a single ResponseHead, and the row lists
// the result wanted from each call and the state left at the end. lines and steps pair up by
// index, so a new row needs one step per line or the vector comparison fails.
struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<HeadLine> steps;
  // Zero when the status line carries no code, as in the row with a bare "HTTP/1.1".
  int status;
  // Pairs in arrival order with the spelling that was sent, so "location" and "Location" stay two
  // entries even though both count as the same field.
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when no Location field came, which is different from one present with an empty value.
  std::optional<std::string> location;
};

TEST(ResponseHead, LinesTable) {
  using enum HeadLine;
  const HeadCase cases[] = {
      {"status and fields",
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  text/plain \t\r\n", "X-A:b\r\n", "\r\n"},
       {more, more, more, end},
       200,
       {{"Content-Type", "text/plain"}, {"X-A", "b"}},
       {}},
      {"continuation joins the last value with one space",
       {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", " \t two  \r\n", "\r\n"},
       {more, more, more, end},
       200,
       {{"X-Long", "one two"}},
       {}},
      {"an interim head is dropped by the real one",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "\r\n"},
       {more, more, interim_end, more, end},
       201,
       {},
       {}},
      {"first Location wins, names compare in any case",
       {"HTTP/2 302\r\n", "location: /a\r\n", "Location: /b\r\n", "\r\n"},
       {more, more, more, end},
       302,
       {{"location", "/a"}, {"Location", "/b"}},
       "/a"},
      {"a line without a colon is skipped, a leading blank before any field is a field",
       {"HTTP/1.1 204 No Content\n", "garbage\n", " X-Odd: v\n", "\n"},
       {more, more, more, end},
       204,
       {{" X-Odd", "v"}},
       {}},
      {"a blank fold adds no space, a fold of an empty value no leading one",
       {"HTTP/1.1 200 OK\r\n", "X-A: a\r\n", " \t\r\n", "X-B:\r\n", "\tb\r\n", "\r\n"},
       {more, more, more, more, more, end},
       200,
       {{"X-A", "a"}, {"X-B", "b"}},
       {}},
      {"status line without a code", {"HTTP/1.1\r\n", "\r\n"}, {more, end}, 0, {}, {}},
      {"a code of more than three digits keeps three", {"HTTP/1.1 2000 Odd\r\n"}, {more}, 200, {}, {}},
      {"empty value", {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n"}, {more, more}, 200, {{"X-Empty", ""}}, {}},
  };
  for (const auto& c : cases) {
    // add_head_line builds on what earlier calls left, so each row starts from a fresh head.
    // Within a row the head is kept on purpose: after 100 Continue, the 201 line must clear
    // X-Interim.
    http::ResponseHead head;
    std::vector<HeadLine> steps;
    for (const auto& l : c.lines) steps.push_back(http::add_head_line(head, l));
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(head.status, c.status) << c.name;
    // Copied into pairs so one vector comparison checks the count, order and duplicates together.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : head.headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.headers) << c.name;
    EXPECT_EQ(head.location, c.location) << c.name;
  }
}

TEST(Redirect, ChangeTable) {
  using http::Method;
  struct Case {
    int status;
    Method method;
    bool same_origin;
    // In these rows drop_credentials follows the origin alone: it is true whenever same_origin is
    // false, even for status 200, which is not followed.
    bool followed, to_get, drop_credentials;
  };
  const Case cases[] = {
      {301, Method::get, true, true, false, false},   {301, Method::post, true, true, true, false},
      {302, Method::post, false, true, true, true},   {302, Method::put, true, true, false, false},
      {303, Method::put, true, true, true, false},    {303, Method::get, false, true, true, true},
      {307, Method::post, true, true, false, false},  {308, Method::patch, false, true, false, true},
      {300, Method::get, true, false, false, false},  {304, Method::get, true, false, false, false},
      {200, Method::post, false, false, false, true},
  };
  for (const auto& c : cases) {
    // Asked for statuses that are not followed too, so the change doesn't say whether to follow;
    // is_followed_redirect decides that. Rows 300 and 304 show that a 3xx code is not enough.
    const auto change = http::redirect_change(c.status, c.method, c.same_origin);
    EXPECT_EQ(http::is_followed_redirect(c.status), c.followed) << c.status;
    // The method is printed because rows share a status: 302 turns POST into GET but leaves PUT as
    // it is.
    EXPECT_EQ(change.to_get, c.to_get) << c.status << " " << http::method_name(c.method);
    EXPECT_EQ(change.drop_credentials, c.drop_credentials) << c.status;
  }
}

}  // namespace
