/*
 * Declares the request shapes of the segment routes and the handler that serves them. Each request
 * type lists its members in a static fields() tuple that ties a member to its key in the JSON
 * body, the path or the query, along with its binding rules. The handler has the rest service bind
 * a request into these types, so a value that breaks a rule is answered before the use case is
 * called. Initial values of members serve as defaults for keys the client leaves out.
 */
#pragma once
// The segment routes under /api/v1: GET /dataset/segment (ListSegments: rows and count), POST
// /dataset/:id/segment (CreateSegment), GET, PUT and DELETE /dataset/:id/segment/:segment_id (Get,
// UpdateSegment, DeleteSegment). Segments answer with their columns as column objects (calculate null);
// sort and filters as stored, null when none were given.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/dataset-segment-use-case/dataset_segment_use_case.hpp"

namespace manager::api::http::client_api::dataset::segment {

using ::tools::http::Context;
using ::tools::rest_service::field;

// One entry of the body's sort list, for example {"column_id": 7, "direction": "DESC", "agg_fn":
// ""}.
struct SortItem {
  std::uint64_t ColumnId = 0;
  std::string Direction, AggFn;
  static auto fields() {
    return std::make_tuple(field("ColumnId", &SortItem::ColumnId, {.json = "column_id"}),
                           field("Direction", &SortItem::Direction, {.json = "direction"}),
                           field("AggFn", &SortItem::AggFn, {.json = "agg_fn"}));
  }
};

// The body of both create and update. Only name is required, and an empty name counts as missing.
// Leaving columns out on create selects every column of the dataset.
struct RequestCreateSegment {
  std::string Name, Description;
  bool Temporary = false;
  std::vector<std::uint64_t> Columns;
  std::vector<SortItem> Sort;
  // Held as raw JSON so that binding accepts any shape; the conversion to typed filters, and the
  // error for a wrong shape, come later in the handler's step to the use case.
  nlohmann::json Filters;  // a list of filters, stored as given
  static auto fields() {
    return std::make_tuple(field("Name", &RequestCreateSegment::Name, {.json = "name", .binding = "required"}),
                           field("Description", &RequestCreateSegment::Description, {.json = "description"}),
                           field("Temporary", &RequestCreateSegment::Temporary, {.json = "temporary"}),
                           field("Columns", &RequestCreateSegment::Columns, {.json = "columns"}),
                           field("Sort", &RequestCreateSegment::Sort, {.json = "sort"}),
                           field("Filters", &RequestCreateSegment::Filters, {.json = "filters"}));
  }
};

// Zero is the empty value of an integer, so /dataset/0/segment fails on "required" and clients see
// that key, not the one for gt=0.
struct requestURI {
  std::uint64_t Id = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &requestURI::Id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct requestURIWithSegmentID {
  std::uint64_t Id = 0;
  std::uint64_t SegmentId = 0;
  static auto fields() {
    return std::make_tuple(
        field("Id", &requestURIWithSegmentID::Id, {.uri = "id", .binding = "required,gt=0"}),
        field("SegmentId", &requestURIWithSegmentID::SegmentId, {.uri = "segment_id", .binding = "required,gt=0"}));
  }
};

// The query of the list route. Limit runs from 1 to 250 and is 30 when not given. The oneof rules
// match case, so ASC passes and asc is refused, while omitempty lets both ordering keys be absent.
struct ListRequest {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy, OrderDirection, Search;
  bool IncludeTmp = false;
  static auto fields() {
    return std::make_tuple(
        field("Offset", &ListRequest::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &ListRequest::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &ListRequest::OrderBy,
              {.form = "order_by", .binding = "omitempty,oneof=name description create_date update_date"}),
        field("OrderDirection", &ListRequest::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Search", &ListRequest::Search, {.form = "search"}),
        field("IncludeTmp", &ListRequest::IncludeTmp, {.form = "include_tmp"}));
  }
};

// One segment in its answer form.
nlohmann::ordered_json ResponseDatasetSegmentFromModel(const ::manager::internal::models::DatasetSegment& s);

// Holds shared ownership of both services, so they live at least as long as the handler. The route
// methods are const and return nothing: success and failure alike are written to the Context.
class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::use_cases::dataset_segment_use_case::Interface> use_case);

  void ListSegments(Context& c) const;
  void CreateSegment(Context& c) const;
  void Get(Context& c) const;
  void UpdateSegment(Context& c) const;
  void DeleteSegment(Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::dataset_segment_use_case::Interface> uc_;
};

}  // namespace manager::api::http::client_api::dataset::segment
