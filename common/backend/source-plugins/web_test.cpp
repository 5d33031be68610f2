// The size settings of the web plug-ins: what a value means, and what is no size at all.
#include <gtest/gtest.h>

#include "common/backend/source-plugins/web.hpp"

namespace source_plugins {
namespace {

TEST(WebBounds, ByteSizes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // clang-format off
  const Case cases[] = {
      {"123", 123}, {"64K", 64u << 10}, {"64M", std::uint64_t(64) << 20}, {"16G", std::uint64_t(16) << 30},
      {"0", std::nullopt}, {"", std::nullopt}, {"M", std::nullopt}, {"12k", std::nullopt}, {"1MB", std::nullopt},
      {"-5", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^34 GiB: past 64 bits
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ParseByteSize(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace source_plugins
