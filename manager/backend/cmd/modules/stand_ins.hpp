#pragma once
// Small stand-ins for neighbours whose subsystems are not built yet, each behind the interface its
// subsystem fixes; the composition root holds one of each until the real component replaces it.

#include <memory>
#include <string>

#include <functional>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

// Declared only: this header is included before the headers that name ::tools without the leading colons.
namespace manager::internal::rpc_server::plugin_api {
class CalculatedColumns;
}  // namespace manager::internal::rpc_server::plugin_api

namespace manager::cmd::modules {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The saved calculated columns are not computed again after a load (their subsystem is not built).
std::shared_ptr<::manager::internal::rpc_server::plugin_api::CalculatedColumns> NewNoCalculatedColumns();

}  // namespace manager::cmd::modules
