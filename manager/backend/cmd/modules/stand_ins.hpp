#pragma once
// Small stand-ins for neighbours whose subsystems are not built yet, each behind the interface its
// subsystem fixes; the composition root holds one of each until the real component replaces it.

#include <memory>
#include <string>

#include <functional>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::cmd::modules {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

}  // namespace manager::cmd::modules
