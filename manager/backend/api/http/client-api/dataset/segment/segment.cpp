/*
 * Turns HTTP requests on segments into use-case calls and their results into JSON. A handler binds
 * the path or query first, then a body if it takes one, and the first step that fails ends the
 * request through ResponseError. Create and update share one body type and one conversion, and an
 * answer that carries a segment goes through ResponseDatasetSegmentFromModel. The handlers keep no
 * state between requests; they only use the two services given to the constructor.
 */
#include "manager/backend/api/http/client-api/dataset/segment/segment.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/client-api/dataset/segment/column_object.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::dataset::segment {

using ::manager::api::http::helpers::RequestUserContext;

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace uc = ::tools::user_context;
namespace su = ::manager::internal::use_cases::dataset_segment_use_case;
namespace models = ::manager::internal::models;
namespace helpers = ::manager::internal::helpers;

namespace {

::tools::platform::Result<su::RequestCreateSegment> to_use_case(const RequestCreateSegment& r) {
  su::RequestCreateSegment out;
  out.Name = r.Name;
  out.Description = r.Description;
  out.Temporary = r.Temporary;
  out.Columns = r.Columns;
  // Filled by position: Direction and AggFn are both strings, so their order here is what keeps
  // them apart.
  for (const auto& s : r.Sort) out.Sort.push_back({s.ColumnId, s.Direction, s.AggFn});
  // A body without filters, or with an explicit null, leaves out.Filters empty instead of failing
  // in the conversion.
  if (!r.Filters.is_null()) {
    try {
      out.Filters = r.Filters.get<std::vector<models::SegmentFilter>>();
    } catch (const std::exception& e) {
      // The typed get throws when the JSON has another shape, for example "filters": "x" where a
      // list is expected. Catching it here turns that into a bad-request error that the handler
      // can answer like any other.
      return std::unexpected(
          se::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())).error());
    }
  }
  return out;
}

// Works for both the sort and the filter holder, as it needs only an Items list whose elements
// convert to JSON.
template <class L>
nlohmann::ordered_json list_or_null(const L& l) {
  // An empty list is answered as null, not as [], so clients see one form for "nothing set".
  if (l.Items.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& x : l.Items) out.push_back(x);
  return out;
}

}  // namespace

nlohmann::ordered_json ResponseDatasetSegmentFromModel(const models::DatasetSegment& s) {
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const auto& c : s.Columns) columns.push_back(ColumnObject(c, false));
  // Each inner pair starts with a string, which makes nlohmann read the outer list as an object
  // and not as an array; ordered_json keeps the keys in the order written.
  return {{"id", s.Base.Id},
          {"create_date", s.Base.CreateDate},
          {"update_date", s.Base.UpdateDate},
          {"dataset_id", s.DatasetId},
          {"name", s.Name},
          {"description", s.Description},
          {"temporary", s.Temporary},
          {"columns", std::move(columns)},
          {"sort", list_or_null(s.Sort)},
          {"filters", list_or_null(s.Filters)}};
}

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<su::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::ListSegments(Context& c) const {
  ListRequest req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  su::SegmentListParams p;
  p.OrderBy = req.OrderBy;
  p.OrderDirection = req.OrderDirection;
  p.Search = req.Search;
  p.IncludeTmp = req.IncludeTmp;
  auto page = uc_->List(RequestUserContext(c), p, req.Limit, req.Offset, true);
  if (!page) return rest_->ResponseError(c, page.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& s : page->rows) rows.push_back(ResponseDatasetSegmentFromModel(s));
  // The count is the use case's total and not the size of rows, which Limit caps: with six matches
  // and limit=2 the answer has two rows and a count of 6.
  c.json_ordered(200, {{"rows", std::move(rows)}, {"count", page->total}});
}

void Handler::CreateSegment(Context& c) const {
  requestURI uri;
  // The path is bound before the body, so a bad dataset id is answered whatever the body holds.
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestCreateSegment body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto req = to_use_case(body);
  if (!req) return rest_->ResponseError(c, req.error());
  auto s = uc_->Create(RequestUserContext(c), uri.Id, *req);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_ordered(200, {{"row", ResponseDatasetSegmentFromModel(*s)}});
}

void Handler::Get(Context& c) const {
  requestURIWithSegmentID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // Both ids are passed on, so a segment asked for under another dataset's path is answered as not
  // found.
  auto s = uc_->Get(RequestUserContext(c), uri.Id, uri.SegmentId);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_ordered(200, {{"row", ResponseDatasetSegmentFromModel(*s)}});
}

void Handler::UpdateSegment(Context& c) const {
  requestURIWithSegmentID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // The same body type as for create, so name is required on an update as well.
  RequestCreateSegment body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto req = to_use_case(body);
  if (!req) return rest_->ResponseError(c, req.error());
  auto s = uc_->Update(RequestUserContext(c), uri.Id, uri.SegmentId, *req);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_ordered(200, {{"row", ResponseDatasetSegmentFromModel(*s)}});
}

void Handler::DeleteSegment(Context& c) const {
  requestURIWithSegmentID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // The use case takes a list of ids; this route passes a list of one. An id that matches nothing
  // is no error and still gives 200.
  if (auto st = uc_->Delete(RequestUserContext(c), uri.Id, {uri.SegmentId}); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace manager::api::http::client_api::dataset::segment
