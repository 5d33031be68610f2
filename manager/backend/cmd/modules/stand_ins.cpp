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

class LoggedLoadEvents final : public ::manager::internal::rpc_server::plugin_api::LoadEvents {
 public:
  explicit LoggedLoadEvents(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  Status PublishDatasetLoadDataEvent(const ::manager::internal::models::Dataset& d, int type,
                                     const std::optional<::tools::platform::Error>& error) override {
    if (log_) {
      log_(fmt::format("dataset {} load of type {} ended{}", d.Base.Id, type, error ? ": " + error->what() : ""));
    }
    return {};
  }

 private:
  std::function<void(const std::string&)> log_;
};

}  // namespace

std::shared_ptr<::manager::internal::rpc_server::plugin_api::CalculatedColumns> NewNoCalculatedColumns() {
  return std::make_shared<NoCalculatedColumns>();
}
std::shared_ptr<::manager::internal::rpc_server::plugin_api::LoadEvents> NewLoggedLoadEvents(
    std::function<void(const std::string&)> log) {
  return std::make_shared<LoggedLoadEvents>(std::move(log));
}

}  // namespace manager::cmd::modules
