/*
 * Implements the browser push interface with empty bodies, so code that broadcasts can run without
 * sockets or a push executor.
 */
#pragma once
// Test and benchmark support: browsers that receive nothing. Header only.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::services::websocket_service::testing {

// The two methods not overridden keep their base versions: SendChangeExportStatus does nothing,
// and StartUserClientListener forwards to the empty StartClientListener.
class NoBrowsers final : public Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int) override {}
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  // The connection handle is released on return, without a read.
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&, DatasetReadCheck) override {}
};

}  // namespace manager::internal::services::websocket_service::testing
