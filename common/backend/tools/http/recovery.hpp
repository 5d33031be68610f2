#pragma once
// The recovery step a service installs early in its chain: an exception thrown by any later step or the
// handler is caught here, reported, and answered (unless the client's connection is already gone).

#include <functional>
#include <string_view>

#include "common/backend/tools/http/context.hpp"

namespace tools::http {

struct RecoveryOptions {
  // Receives the exception text and a stack description when one is available.
  std::function<void(Context&, std::string_view what)> report{};
  // Writes the answer; default: 500 {"Message":"internal server error"}.
  std::function<void(Context&)> answer{};
};

Handler recovery(RecoveryOptions options = {});

}  // namespace tools::http
