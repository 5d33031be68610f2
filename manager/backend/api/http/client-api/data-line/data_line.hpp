#pragma once
// The data-line routes under /api/v1: POST /data-line/:dataset_id (InsertLine, one line), POST
// /data-line/:dataset_id/rows (InsertLines, a list), GET, PUT and DELETE /data-line/:dataset_id/:id (GetLine,
// EditLine, DeleteLine). A line is a JSON object from cache column name to value; the answers are the bare
// line or list (DELETE: 200 with an empty body).

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/use-cases/data-line-use-case/data_line_use_case.hpp"

namespace manager::api::http::client_api::data_line {

using ::tools::http::Context;
using ::tools::rest_service::field;

struct dataLineInsertParams {
  std::uint64_t DatasetId = 0;
  static auto fields() {
    return std::make_tuple(
        field("DatasetId", &dataLineInsertParams::DatasetId, {.uri = "dataset_id", .binding = "required,gt=0"}));
  }
};
using dataLineInsertManyParams = dataLineInsertParams;

struct dataLineGetParams {
  std::string Id;
  std::uint64_t DatasetId = 0;
  static auto fields() {
    return std::make_tuple(
        field("Id", &dataLineGetParams::Id, {.uri = "id", .binding = "required"}),
        field("DatasetId", &dataLineGetParams::DatasetId, {.uri = "dataset_id", .binding = "required,gt=0"}));
  }
};
using dataLineEditParams = dataLineGetParams;
using dataLineDeleteParams = dataLineGetParams;

class Handler {
 public:
  // Each dependency missing stops with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::services::access_rights_service::Service> access,
          std::shared_ptr<::manager::internal::use_cases::data_line_use_case::Interface> use_case);

  void InsertLine(Context& c) const;
  void InsertLines(Context& c) const;
  void GetLine(Context& c) const;
  void EditLine(Context& c) const;
  void DeleteLine(Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::services::access_rights_service::Service> access_;  // held, not used
  std::shared_ptr<::manager::internal::use_cases::data_line_use_case::Interface> uc_;
};

}  // namespace manager::api::http::client_api::data_line
