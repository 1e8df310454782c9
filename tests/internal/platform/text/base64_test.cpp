#include "internal/platform/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

// Each encoding decodes back to its bytes, with its padding and without.
TEST(Base64, EncodesAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  };
  const Case kCases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the last two letters of the alphabet
      {std::string("\x00\x00", 2), "AAA="},
      {"hello world", "aGVsbG8gd29ybGQ="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
    std::string unpadded = c.text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(DecodeBase64(unpadded), c.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes += static_cast<char>(i * 7);
  EXPECT_EQ(Base64(bytes).size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(DecodeBase64(Base64(bytes)), bytes);
}

TEST(Base64, RejectsWhatNoEncodingIs) {
  for (const std::string_view text : {"a*==", "abcde", "Zm9v\n", "Zm 9v", "Z===", "-_-_"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBase64(text), std::nullopt);
  }
}

}  // namespace
}  // namespace platform::text
