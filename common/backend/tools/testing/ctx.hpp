#pragma once
// The context tests pass to calls that require one: a deadline generous enough for any test on a loaded
// machine, so a hung server fails the test instead of stalling the run.
//
//   auto rs = pool->query(tools::testing::test_ctx(), "SELECT 1");

#include <chrono>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::testing {

inline constexpr std::chrono::minutes kTestCallTimeout{5};

inline platform::Ctx test_ctx() { return platform::Ctx().with_timeout(kTestCallTimeout); }

}  // namespace tools::testing
