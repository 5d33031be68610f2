#pragma once
// The theme routes under /api/v1/theme: list, get, package download, create, package upload, edit, delete.
//
//   Handler h(rest, use_case);
//   handlers["theme List"] = [&h](Context& c) { h.List(c); };
//
// Answers: one theme under "row"; a list as "rows", "total", "users" (owners keyed by id in decimal);
// DELETE 200 with an empty body; the download "theme.zip" whole, with its length, or an error (500) before
// any byte.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/api/http/client-api/requests/requests.hpp"
#include "dashboard/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

namespace dashboard::api::http::client_api::theme {

using ::tools::http::Context;
using ::tools::rest_service::field;

struct RequestBody {
  std::string Name;
  std::string Description;
  std::string Css;
  std::string Js;
  std::vector<std::string> Pallets;
  static auto fields() {
    return std::make_tuple(
        field("Name", &RequestBody::Name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Description", &RequestBody::Description, {.json = "description", .mod = "trim"}),
        field("Css", &RequestBody::Css, {.json = "css", .mod = "trim"}),
        field("Js", &RequestBody::Js, {.json = "js", .mod = "trim"}),
        field("Pallets", &RequestBody::Pallets, {.json = "pallets"}));
  }
};

struct RequestBodyUpload {
  std::optional<::tools::http::FormFile> File;
  static auto fields() {
    return std::make_tuple(field("File", &RequestBodyUpload::File, {.form = "file", .binding = "required"}));
  }
};

using requests::RequestURI;

using requests::RequestDelete;

struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  static auto fields() {
    return std::make_tuple(
        field("Offset", &RequestList::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &RequestList::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &RequestList::OrderBy,
              {.form = "order_by", .binding = "omitempty,oneof=name description create_date update_date"}),
        field("OrderDirection", &RequestList::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Search", &RequestList::Search, {.form = "search"}));
  }
};

// The download's Content-Disposition.
inline constexpr const char* kDownloadDisposition = "attachment; filename=\"theme.zip\"";

class Handler {
 public:
  // A missing REST service or use case stops the start with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::theme_use_case::Interface> use_case);

  void List(Context& c) const;
  void Get(Context& c) const;
  void Download(Context& c) const;
  void Create(Context& c) const;
  void Upload(Context& c) const;
  void Edit(Context& c) const;
  void Delete(Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::theme_use_case::Interface> uc_;
};

}  // namespace dashboard::api::http::client_api::theme
