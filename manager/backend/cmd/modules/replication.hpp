#pragma once
// Replication producers: the event producers of the four replicated tables (each publishing an epoch every
// 180 s from its construction), and the answerers of the tables (the mirrors' resynchronisations), which
// serve for the life of the process once started.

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

  // Exported: the event producers the use cases hold (check Broken() before a write, send the event after
  // the commit): users (user changes and external log-ins), columns, saved filters, datasets.
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users_producer;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> columns_producer;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> filter_producer;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> dataset_producer;

  // Start-up step: the answerers, each listening when this returns.
  void start_answerers(const Ctx& ctx);

 private:
  Core& core_;
  std::vector<std::unique_ptr<::tools::synchronizer::producer::PrimarySync>> answerers_;
};

}  // namespace manager::cmd::modules
