#pragma once
// The client API that creates merged datasets: POST /dataset-merge, a join over local datasets or over
// tables of one source database. Answers the created record at the top level with the rights the use case
// stored; audit record DatasetCreate.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"

namespace manager::api::http::client_api::dataset_merge {

class Handler {
 public:
  // Each dependency missing stops start-up with "is nil!". after_answer runs the audit records.
  Handler(std::shared_ptr<internal::use_cases::dataset_use_case::Interface> use_case,
          std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::tools::platform::Executor> after_answer);
  void Create(::tools::http::Context& c) const;

 private:
  std::shared_ptr<internal::use_cases::dataset_use_case::Interface> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::tools::platform::Executor> after_;
};

}  // namespace manager::api::http::client_api::dataset_merge
