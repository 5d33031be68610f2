#include "manager/backend/cmd/modules/stand_ins.hpp"

#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"

#include <unistd.h>

#include <cstring>

#include <thread>

#include <fmt/format.h>

namespace manager::cmd::modules {

namespace {

class NoCalculatedColumns final : public ::manager::internal::rpc_server::plugin_api::CalculatedColumns {
 public:
  Status CalculateAndSaveLocal(const ::manager::internal::models::Dataset&, const ::manager::internal::models::Column&,
                               const std::string&) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<::manager::internal::rpc_server::plugin_api::CalculatedColumns> NewNoCalculatedColumns() {
  return std::make_shared<NoCalculatedColumns>();
}

}  // namespace manager::cmd::modules
