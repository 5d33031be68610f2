#pragma once
// Saved filters (/filter) and dataset segments (/dataset/segment, /dataset/:id/segment): their stores,
// use cases and routes.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/replication.hpp"

namespace manager::internal::repository::filter_repo {
class Repository;
}
namespace manager::internal::services::filter_service {
class Service;
}
namespace manager::internal::use_cases::filter_use_case {
class Interface;
}
namespace manager::api::http::client_api::filter {
class Handler;
}
namespace manager::internal::repository::dataset_segment_repo {
class Repository;
}
namespace manager::internal::use_cases::dataset_segment_use_case {
class Interface;
}
namespace manager::api::http::client_api::dataset::segment {
class Handler;
}

namespace manager::cmd::modules {

class Filters final : public Module {
 public:
  Filters(Core& core, Replication& replication);
  ~Filters() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Start-up step (after the schema check): the expired temporary segments go, then the expiry worker
  // starts. It stops with the module.
  void start_segment_expiry();

 private:
  std::shared_ptr<::manager::internal::repository::filter_repo::Repository> filter_repo_;
  std::shared_ptr<::manager::internal::services::filter_service::Service> filter_service_;
  std::shared_ptr<::manager::internal::use_cases::filter_use_case::Interface> filter_use_case_;
  std::unique_ptr<::manager::api::http::client_api::filter::Handler> filter_handler_;
  std::shared_ptr<::manager::internal::repository::dataset_segment_repo::Repository> segment_repo_;
  std::shared_ptr<::manager::internal::use_cases::dataset_segment_use_case::Interface> segment_use_case_;
  std::unique_ptr<::manager::api::http::client_api::dataset::segment::Handler> segment_handler_;
};

}  // namespace manager::cmd::modules
