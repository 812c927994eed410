// Charset decoding, reason phrases, header checks and form encoding.
#include "util/http/charset.hpp"
#include "util/http/message.hpp"
#include "util/http/status.hpp"

#include <gtest/gtest.h>

namespace http = quorvel::core::util::http;

namespace {

// "안녕" in EUC-KR, and "é€" in windows-1252.
const std::string kEucKrAnnyeong = "\xBE\xC8\xB3\xE7";
// Byte 0x80 is the euro sign in windows-1252 but a control character in true ISO-8859-1, so the
// latin1 rows fail if that label is taken literally.
const std::string kCp1252EEuro = "\xE9\x80";

// body holds raw bytes and want holds UTF-8. Bodies with zero bytes are built with an explicit
// length, since a plain literal would be cut at the first zero.
struct DecodeCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string want;
};

TEST(Charset, DecodesByLabelWithBomPrecedenceAndReplacement) {
  // The rows fix an order: a byte order mark wins and is removed, then the charset label counts,
  // and UTF-8 is used when there is no known label. Bad input is replaced, not refused: C3 A9 C3
  // gives é and then one U+FFFD for the cut last byte.
  const DecodeCase cases[] = {
      {"euc-kr label", "text/html; charset=euc-kr", kEucKrAnnyeong, "안녕"},
      {"label case and spaces", "text/plain ;  Charset = \"EUC-KR\" ", kEucKrAnnyeong, "안녕"},
      {"windows-949 alias", "text/plain; charset=ks_c_5601-1987", kEucKrAnnyeong, "안녕"},
      {"latin1 means windows-1252", "text/plain; charset=latin1", kCp1252EEuro, "é€"},
      {"iso-8859-1 means windows-1252", "text/plain; charset=ISO-8859-1", kCp1252EEuro, "é€"},
      {"no charset: UTF-8", "text/plain", "한글", "한글"},
      {"no content type: UTF-8", "", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"unknown label: UTF-8, lossy", "text/plain; charset=x-nonsense", "\xC3\xA9\xC3", "é\xEF\xBF\xBD"},
      {"UTF-8 BOM beats the label", "text/plain; charset=latin1", "\xEF\xBB\xBF" "é", "é"},
      {"UTF-16LE BOM beats the label", "text/plain; charset=utf-8", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"UTF-16BE BOM", "", std::string("\xFE\xFF\xD5\x5C", 4), "한"},
      {"UTF-16LE label, lone surrogate", "text/plain; charset=utf-16le", std::string("\x00\xD8" "a\0", 4),
       "\xEF\xBF\xBD" "a"},
      {"cut EUC-KR sequence becomes U+FFFD", "text/plain; charset=euc-kr", "\xBE\xC8\xBE", "안\xEF\xBF\xBD"},
      {"replacement encoding", "text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"x-user-defined", "text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"shift_jis", "text/plain; charset=Shift_JIS", "\x82\xA0", "あ"},
      {"iso-8859-16", "text/plain; charset=iso-8859-16", "\xAA\xE9\xA4", "Șé€"},
      {"charset among other parameters", "text/plain; format=flowed; charset=koi8-r; x=1", "\xC1", "а"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::decode_text(c.body, c.content_type), c.want) << c.name;
}

TEST(Charset, EveryEncodingHasAConverterAndLabelsResolve) {
  // The test passes this line only when the list is empty. ADD_FAILURE doesn't stop the loop, so
  // one run names each encoding that lacks a converter.
  for (auto missing : http::encodings_without_converter()) ADD_FAILURE() << "no converter for " << missing;
  EXPECT_EQ(http::encoding_for_label("  UTF8 "), "UTF-8");
  EXPECT_EQ(http::encoding_for_label("x-x-big5"), "Big5");
  EXPECT_EQ(http::encoding_for_label("866"), "IBM866");
  // An unknown label gives nullopt, not a default; the fallback to UTF-8 shows up in decode_text,
  // as in the x-nonsense row.
  EXPECT_EQ(http::encoding_for_label("utf-32"), std::nullopt);
  EXPECT_EQ(http::charset_parameter("text/html"), std::nullopt);
  // The semicolon inside the quotes belongs to the name value and must not end that parameter.
  EXPECT_EQ(http::charset_parameter("text/html; name=\"a;b\"; charset=utf-8"), "utf-8");
}

TEST(Charset, LargeBodyDecodesAcrossChunks) {
  std::string body, want;
  // 40000 rounds make 160000 bytes of two-byte characters in and 240000 bytes of UTF-8 out. A
  // character split at a buffer border has to be joined again, or U+FFFD would appear in the
  // result.
  for (int i = 0; i < 40000; ++i) {
    body += kEucKrAnnyeong;
    want += "안녕";
  }
  EXPECT_EQ(http::decode_text(body, "text/plain; charset=euc-kr"), want);
}

TEST(Status, TextHasReasonPhraseOrUnknown) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  // A code with no known phrase still keeps its number in the text.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(Message, HeaderChecks) {
  EXPECT_TRUE(http::valid_header_name("X-Api-Key"));
  EXPECT_TRUE(http::valid_header_name("Notion-Version"));
  // A header name can't be empty or hold a space, colon, line break, zero byte or non-ASCII
  // letter. The explicit length 2 keeps the zero byte in the string.
  for (const std::string& bad : std::vector<std::string>{"", "Bad Name", "X:Y", "X\r\nY", std::string("X\0", 2), "이름"})
    EXPECT_FALSE(http::valid_header_name(bad)) << bad;
  // Values are looser than names: spaces, tabs and non-ASCII bytes pass, and so does an empty
  // value.
  EXPECT_TRUE(http::valid_header_value("Bearer abc\tdef 한글"));
  EXPECT_TRUE(http::valid_header_value(""));
  // CR and LF are each refused alone as well as together, because a line break inside a value
  // could start a new header.
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"})
    EXPECT_FALSE(http::valid_header_value(bad));
}

TEST(Message, FormEncodingKeepsOrderAndEncodes) {
  // A space becomes +, so a real + has to become %2B or it would be read back as a space. The star
  // stays while ~ turns into %7E, and é is encoded as its two UTF-8 bytes. Fields keep the order
  // given, not sorted by name.
  EXPECT_EQ(http::form_body({{"refresh_token", "1//a b+c"}, {"client_id", "x&y=z"}, {"grant_type", "é*~"}}),
            "refresh_token=1%2F%2Fa+b%2Bc&client_id=x%26y%3Dz&grant_type=%C3%A9*%7E");
}

TEST(Message, ErrorTexts) {
  http::Error e;
  e.kind = http::Error::Kind::builder;
  EXPECT_EQ(e.display(), "builder error");
  // The third member, here the cause, is left out of the display text; only the kind and the URL
  // appear.
  e = {http::Error::Kind::send, "http://127.0.0.1:1/", "Connection refused"};
  EXPECT_EQ(e.display(), "error sending request for url (http://127.0.0.1:1/)");
  e = {http::Error::Kind::redirect, "http://h/r/11", ""};
  EXPECT_EQ(e.display(), "error following redirect for url (http://h/r/11)");
  // With an empty URL the "for url" part is dropped altogether.
  e = {http::Error::Kind::body, "", "x"};
  EXPECT_EQ(e.display(), "request or response body error");
  e = {http::Error::Kind::decode, "", ""};
  EXPECT_EQ(e.display(), "error decoding response body");
  // The user and password are removed before a URL is shown, while the query stays.
  EXPECT_EQ(http::url_for_display("https://user:pw@example.com/a?b"), "https://example.com/a?b");
}

TEST(Message, BasicAuthorization) {
  http::Request r(http::Method::get, "http://x/");
  r.basic("alice", quorvel::core::util::SecretString(std::string("s3cret")));
  // ASSERT ends the test here if no header was added, so the index below can't read past an empty
  // vector.
  ASSERT_EQ(r.headers.size(), 1u);
  // Base64 of "alice:s3cret": 12 bytes give 16 characters with no padding.
  EXPECT_EQ(r.headers[0].value, "Basic YWxpY2U6czNjcmV0");
  // Base64 is easily reversed, so the header still carries the password and has to be marked
  // sensitive.
  EXPECT_TRUE(r.headers[0].sensitive);
}

}  // namespace
