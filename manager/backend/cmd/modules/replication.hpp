#pragma once
// Replication producers: the users' event producer, and the answerers of the replicated tables (the mirrors'
// resynchronisations), which serve for the life of the process once started.

#include <memory>
#include <vector>

#include "manager/backend/cmd/modules/core.hpp"

namespace tools::synchronizer::producer {
class ProducerInterface;
class PrimarySync;
}  // namespace tools::synchronizer::producer

namespace manager::cmd::modules {

class Replication final : public Module {
 public:
  explicit Replication(Core& core);
  ~Replication() override;
  std::vector<::manager::api::http::Route> routes() override { return {}; }

  // Exported: the users' event producer (user changes and external log-ins).
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users_producer;

  // Start-up step: the answerers, each listening when this returns.
  void start_answerers(const Ctx& ctx);

 private:
  Core& core_;
  std::vector<std::unique_ptr<::tools::synchronizer::producer::PrimarySync>> answerers_;
};

}  // namespace manager::cmd::modules
