/*
 * Round-trips byte strings through both alphabets, compares two encodings with known text, and
 * runs a table of inputs that the decoders must accept or refuse.
 */
#include "common/backend/tools/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace tools::encoding {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatAStrictDecoderRefuses) {
  // Lengths zero to four cover each possible remainder of the three-byte groups. The last string
  // passes its length explicitly because it contains a zero byte.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                            std::string("\xff\xfe\x00\x01", 4)}) {
    auto s = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(*s, bytes);
    auto u = Base64URLDecode(Base64URLEncode(bytes));
    ASSERT_TRUE(u) << u.error().what();
    EXPECT_EQ(*u, bytes);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // The two bytes split into the values 62, 63 and 60; the first two are exactly where the
  // alphabets differ.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  struct Case {
    const char* text;
    bool url;
    bool allow_padding;
    bool ok;
  };
  // Stray bits differ from valid text by one final bit: g is 32 but h is 33, and 8 is 60 but 9 is
  // 61.
  for (const auto& c : std::vector<Case>{{"Zm9vYg", false, false, false},     // padding missing
                                         {"Zm9v Yg==", false, false, false},  // white space
                                         {"Zm9vYh==", false, false, false},   // stray bits
                                         {"-_8", false, false, false},        // URL alphabet in standard text
                                         {"-_8", true, false, true},
                                         {"-_8=", true, false, false},  // padding in a token
                                         {"-_8=", true, true, true},    // padding in a key set
                                         {"-_9", true, false, false},   // stray bits
                                         {"A", true, false, false}}) {  // impossible length
    auto r = c.url ? Base64URLDecode(c.text, c.allow_padding) : Base64Decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace tools::encoding
