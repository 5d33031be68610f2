#pragma once
// The SVG picture routes under /api/v1/svg: list, get, create, upload, update, delete (the router serves
// the parked uploads).
//
//   Handler h(rest, use_case);
//   handlers["svg List"] = [&h](Context& c) { h.List(c); };
//
// Answers: one picture under "svg"; a list as "rows", "total", "users" (mirror rows keyed by id in decimal);
// an upload as "path"; DELETE 200 with an empty body. `area_values` goes out byte for byte as it came in
// (null when absent).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/api/http/client-api/requests/requests.hpp"
#include "dashboard/backend/internal/use-cases/svg-use-case/svg_use_case.hpp"

namespace dashboard::api::http::client_api::svg {

using ::tools::http::Context;
using ::tools::rest_service::field;

struct RequestSVG {
  std::string Name;
  nlohmann::json AreaValues;  // checked for type only; the bytes are taken from the body
  std::string SvgPath;
  static auto fields() {
    return std::make_tuple(
        field("Name", &RequestSVG::Name, {.json = "name", .binding = "max=250,not_only_spaces-custom"}),
        field("AreaValues", &RequestSVG::AreaValues, {.json = "area_values"}),
        field("SvgPath", &RequestSVG::SvgPath, {.json = "svg_path"}));
  }
};

struct RequestBody {
  std::optional<::tools::http::FormFile> Object;
  static auto fields() {
    return std::make_tuple(field("Object", &RequestBody::Object, {.form = "object", .binding = "required"}));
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
              {.form = "order_by", .binding = "omitempty,oneof=name author create_date update_date"}),
        field("OrderDirection", &RequestList::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Search", &RequestList::Search, {.form = "search"}));
  }
};

// The raw bytes of a member of the JSON object text (the last one of that name); nullopt when absent.
// The text must be valid JSON.
std::optional<std::string> RawMember(std::string_view object, std::string_view key);

// The JSON text of a picture, area_values embedded as stored.
std::string SvgJson(const internal::models::Svg& svg);

class Handler {
 public:
  // A missing REST service or use case stops the start with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::svg_use_case::Interface> use_case);

  void List(Context& c) const;
  void Get(Context& c) const;
  void Create(Context& c) const;
  void Upload(Context& c) const;
  void Update(Context& c) const;
  void Delete(Context& c) const;

 private:
  ::tools::platform::Result<internal::use_cases::svg_use_case::RequestSVG> bind(Context& c) const;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::svg_use_case::Interface> uc_;
};

}  // namespace dashboard::api::http::client_api::svg
