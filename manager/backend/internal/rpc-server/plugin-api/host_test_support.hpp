#pragma once
// Stand-ins for the push receiver's neighbours in tests and benchmarks that run the plug-in host without
// browsers or saved calculated columns.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::rpc_server::plugin_api::host_testing {

// Browsers that receive nothing.
class NoBrowsers final : public services::websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int) override {}
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           services::websocket_service::DatasetReadCheck) override {}
};

// No calculated column is saved with a load.
class NoCalculatedColumns final : public CalculatedColumns {
 public:
  ::tools::platform::Status CalculateAndSaveLocal(const ::tools::platform::Ctx&, const models::Dataset&,
                                                  const models::Column&) override {
    return {};
  }
};

}  // namespace manager::internal::rpc_server::plugin_api::host_testing
