/*
 * Describes what each plug-in request may contain and declares the handler that answers it. A
 * request record pairs its members with their outside keys in a static fields() tuple, which the
 * REST service uses to bind query, path, JSON or form input and to check the rules given as
 * binding. The handler receives a record only after that succeeded, so it can rely on the stated
 * ranges and required members. A new input therefore needs both a member and an entry in the
 * tuple.
 */
#pragma once
// The /api/v1/plugin routes: List, Get, CheckConnection, DatasetList, GetColumns and Upload.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"

namespace manager::api::http::client_api::plugin {

namespace rs = ::tools::rest_service;

// search and type are optional so that a parameter left out can be told apart from one given as
// empty text.
struct RequestListParams {
  std::optional<std::string> search;
  std::optional<std::string> type;
  // The initial values of offset and limit are what a request without these parameters uses. The
  // limit runs from 1 to 250 inclusive, so limit=0 is refused rather than read as unlimited.
  int64_t offset = 0;
  int64_t limit = 30;
  // Has no binding rule here; an unknown column is refused further down, by the use case. The
  // direction is checked while binding: empty passes through omitempty, otherwise only ASC or DESC
  // is accepted.
  std::string order_by;
  std::string order_direction;
  static auto fields() {
    return std::make_tuple(rs::field("Search", &RequestListParams::search, {.form = "search"}),
                           rs::field("Type", &RequestListParams::type, {.form = "type"}),
                           rs::field("Offset", &RequestListParams::offset, {.form = "offset", .binding = "gte=0"}),
                           rs::field("Limit", &RequestListParams::limit, {.form = "limit", .binding = "gte=1,lte=250"}),
                           rs::field("OrderBy", &RequestListParams::order_by, {.form = "order_by"}),
                           rs::field("OrderDirection", &RequestListParams::order_direction,
                                     {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

struct RequestName {
  std::string name;
  static auto fields() {
    return std::make_tuple(rs::field("Name", &RequestName::name, {.uri = "name", .binding = "required"}));
  }
};

// No member has a rule, so an entry that gives only name and value binds with multi_value empty.
struct FieldValue {
  std::string name;
  std::string value;
  std::vector<std::string> multi_value;
  static auto fields() {
    return std::make_tuple(rs::field("Name", &FieldValue::name, {.json = "name"}),
                           rs::field("Value", &FieldValue::value, {.json = "value"}),
                           rs::field("MultiValue", &FieldValue::multi_value, {.json = "multi_value"}));
  }
};

struct RequestCheckConnection {
  // The underscore keeps the member apart from the static function fields(), since a class cannot
  // use one name for both. The JSON key is still "fields".
  std::vector<FieldValue> fields_;
  static auto fields() {
    return std::make_tuple(
        rs::field("Fields", &RequestCheckConnection::fields_, {.json = "fields", .binding = "dive"}));
  }
};

struct RequestBody {
  // Left empty when the request refers to no stored data source; the query fields are then all the
  // plug-in gets from the request.
  std::optional<std::uint64_t> source_id;
  std::vector<FieldValue> query_fields;
  static auto fields() {
    return std::make_tuple(
        rs::field("SourceID", &RequestBody::source_id, {.json = "source_id"}),
        rs::field("QueryFields", &RequestBody::query_fields, {.json = "query_fields", .binding = "dive"}));
  }
};

struct RequestUpload {
  // The required rule is what lets Upload dereference this without a check of its own.
  std::optional<::tools::http::FormFile> file;
  static auto fields() {
    return std::make_tuple(rs::field("File", &RequestUpload::file, {.form = "file", .binding = "required"}));
  }
};

class Handler {
 public:
  // Uploads above max_upload_bytes are refused with 413.
  Handler(std::shared_ptr<rs::Service> rest,
          std::shared_ptr<internal::use_cases::plugin_use_cases::Interface> use_cases,
          std::size_t max_upload_bytes = std::size_t{1} << 30);

  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void CheckConnection(::tools::http::Context& c) const;
  void DatasetList(::tools::http::Context& c) const;
  void GetColumns(::tools::http::Context& c) const;
  void Upload(::tools::http::Context& c) const;

 private:
  std::shared_ptr<rs::Service> rest_;
  std::shared_ptr<internal::use_cases::plugin_use_cases::Interface> uc_;
  // In bytes, compared with the size of the file part and not of the whole request body. The
  // default of 1 << 30 is 1073741824.
  std::size_t max_upload_;
};

}  // namespace manager::api::http::client_api::plugin
