// The packed form of a payload's "data" bytes inside the binding: which payloads take
// it, and that nothing else in the payload changes.
#include "main/packed_bytes.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quorvel::app::shell::split_data_bytes;

// The payload with its bytes back in place as a Base64 string: shows the bytes and the
// text around them in one value.
std::optional<std::string> pack_data_bytes(std::string_view payload) {
  const auto split = split_data_bytes(payload);
  if (!split) return std::nullopt;
  return split->head + '"' + quorvel::core::util::base64_encode(split->bytes) + '"' + split->tail;
}

TEST(PackedBytes, TheDataArrayBecomesBase64AndTheRestStaysByteForByte) {
  struct Case {
    std::string payload;
    std::optional<std::string> packed;
  };
  const Case cases[] = {
      {R"({"data":[104,105],"session_id":"s-1"})", R"({"data":"aGk=","session_id":"s-1"})"},
      {R"({"session_id":"s","data":[0,255,10]})", R"({"session_id":"s","data":"AP8K"})"},
      {R"({"data":[]})", R"({"data":""})"},
      {R"( { "data" : [ 1 , 2 ] , "n" : 1 } )", R"( { "data" : "AQI=" , "n" : 1 } )"},
      // Other members of any shape are passed over, "data" inside them is not touched.
      {R"({"a":{"data":[1]},"b":["data",[2]],"c":"\"data\":[3]","data":[4],"d":null})",
       R"({"a":{"data":[1]},"b":["data",[2]],"c":"\"data\":[3]","data":"BA==","d":null})"},
      {R"({"x":"\\","data":[9]})", R"({"x":"\\","data":"CQ=="})"},
      // Anything but integers 0-255 in JSON's spelling travels as it stands.
      {R"({"data":[256]})", std::nullopt},
      {R"({"data":[-1]})", std::nullopt},
      {R"({"data":[1.5]})", std::nullopt},
      {R"({"data":[1e2]})", std::nullopt},
      {R"({"data":[01]})", std::nullopt},
      {R"({"data":[1000]})", std::nullopt},
      {R"({"data":[1,]})", std::nullopt},
      {R"({"data":["1"]})", std::nullopt},
      {R"({"data":"aGk="})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      // No data, two of them (the page keeps the last), or no object at all.
      {R"({"seq":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"data":[1],"data":[2]})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"data":[1]} x)", std::nullopt},
      {R"({"data":[1])", std::nullopt},
      {R"({"s":"unterminated,"data":[1]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_data_bytes(c.payload), c.packed) << c.payload;
  }
}

TEST(PackedBytes, EveryByteValueSurvives) {
  std::string payload = R"({"data":[)";
  for (int b = 0; b < 256; ++b) payload += (b ? "," : "") + std::to_string(b);
  payload += "]}";
  // The standard alphabet, padded.
  const std::string all =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0"
      "BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+A"
      "gYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wM"
      "HCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(pack_data_bytes(payload), R"({"data":")" + all + R"("})");
}

}  // namespace
