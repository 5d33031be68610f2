#pragma once
// Stand-ins for the push receiver's neighbours in tests and benchmarks that run the plug-in host without
// browsers or saved calculated columns.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/services/websocket-service/testing_browsers.hpp"

namespace manager::internal::rpc_server::plugin_api::host_testing {

using NoBrowsers = services::websocket_service::testing::NoBrowsers;

// No calculated column is saved with a load.
class NoCalculatedColumns final : public CalculatedColumns {
 public:
  ::tools::platform::Status CalculateAndSaveLocal(const ::tools::platform::Ctx&, const models::Dataset&,
                                                  const models::Column&) override {
    return {};
  }
};

}  // namespace manager::internal::rpc_server::plugin_api::host_testing
