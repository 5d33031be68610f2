#pragma once
// Data restrictions of datasets: the row rules per group and user (/dataset/:id/data-restrictions).

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::repository {
namespace dataset_repo {
class DataRestrictionsRepository;
}
namespace data_restrictions_repo {
class Repository;
}
}  // namespace manager::internal::repository
namespace manager::internal::use_cases::data_restrictions_use_case {
class Interface;
}
namespace manager::api::http::client_api::dataset::data_restrictions {
class Handler;
}

namespace manager::cmd::modules {

class DataRestrictions final : public Module {
 public:
  explicit DataRestrictions(Core& core);
  ~DataRestrictions() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::shared_ptr<::manager::internal::repository::dataset_repo::DataRestrictionsRepository> datasets_;
  std::shared_ptr<::manager::internal::repository::data_restrictions_repo::Repository> rules_;
  std::shared_ptr<::manager::internal::use_cases::data_restrictions_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::dataset::data_restrictions::Handler> handler_;
};

}  // namespace manager::cmd::modules
