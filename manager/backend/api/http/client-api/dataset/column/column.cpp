/*
 * Turns the HTTP requests on a dataset's columns into calls on the column use case and writes the
 * results as JSON. A handler binds the path first, then the query or JSON body where the route has
 * one, calls the use case with the request's user context, and leaves through rest_->ResponseError
 * at the first failure. The three routes that take a formula also check their variable names
 * between binding and the use case call. The helpers in the unnamed namespace copy request shapes
 * into the shapes the inner layers take, and ResponseDatasetColumn builds the column object for
 * the single-column answers.
 */
#include "manager/backend/api/http/client-api/dataset/column/column.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::dataset::column {

using ::manager::api::http::helpers::RequestUserContext;

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace ul = ::tools::logging::user_logger;
namespace uc = ::tools::user_context;
namespace cuc = ::manager::internal::use_cases::column_use_case;
namespace csv = ::manager::internal::services::column_service;
namespace models = ::manager::internal::models;
namespace helpers = ::manager::internal::helpers;

namespace {

// Field path -> failed rule, collected over a request's variable names. (A NUL byte in any text is refused
// by the binder already.)
using Failures = std::map<std::string, se::ValidationErrorField>;

// Accepts ASCII names alone: a letter or underscore, then letters, digits or underscores, and no
// reserved word. "_a1" passes, "1x" fails on its first character and "class" fails on the list.
// Python itself also takes non-ASCII letters, which are refused here. The match is case-sensitive,
// so "true" passes while "True" does not.
bool python_identifier(std::string_view s) {
  // The size must follow the list: one word too many does not compile, while a size set too large
  // leaves empty entries at the end, which match nothing because an empty name has already been
  // refused.
  static constexpr std::array<std::string_view, 35> kKeywords = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  // Must come before s[0], since reading the first character of an empty string_view is undefined.
  if (s.empty()) return false;
  // Plain range checks do not depend on the locale, and the bytes of a multi-byte UTF-8 character
  // fall outside them.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return std::find(kKeywords.begin(), kKeywords.end(), s) == kKeywords.end();
}

// Goes through the whole list instead of stopping at the first bad name, so one answer reports
// them together. Positions count from zero: a bad third variable is reported as
// "variables.2.name". Two variables with the same name are not noticed here.
void check_calculate(Failures& f, const std::vector<csv::Variable>& variables) {
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const auto path = fmt::format("variables.{}.name", i);
    if (!python_identifier(variables[i].Name)) f[path] = {path, "python_identifier", ""};
  }
}

// True means the error answer has already been written and the caller must return at once; going
// on would run the use case and answer a second time. With no failures nothing is written and the
// result is false.
bool refuse(rs::Service& rest, Context& c, Failures f) {
  if (f.empty()) return false;
  rest.ResponseError(c, se::ValidationError(std::move(f)).error());
  return true;
}

// LayoutData is filled by position with Suffix before Disabled, while the date units in format_of
// take Disabled before Suffix. Keep the two orders apart when a member is added.
std::vector<::cache_connector::common::LayoutData> layout_of(const std::vector<DateUnit>& units) {
  std::vector<::cache_connector::common::LayoutData> out;
  for (const auto& u : units) out.push_back({u.Type, u.Value, u.Suffix, u.Disabled});
  return out;
}

models::ColumnFormatSettings format_of(const Formatter& f) {
  models::ColumnFormatSettings s;
  s.Prefix = f.Prefix;
  s.Suffix = f.Suffix;
  s.DigitCapacity = f.DigitCapacity;
  s.DigitCapacityEnabled = f.DigitCapacityEnabled;
  s.DigitsSeparateType = f.DigitsSeparateType;
  s.SeparateDigits = f.SeparateDigits;
  s.TextViewType = f.TextViewType;
  s.BoolTrueFormat = f.BoolTrueFormat;
  s.BoolFalseFormat = f.BoolFalseFormat;
  // A missing date format leaves s.DateFormat as it was constructed, whereas an empty list sets it
  // to an empty list, so the two cases stay distinguishable further in.
  if (f.DateFormat) {
    s.DateFormat.emplace();
    for (const auto& u : *f.DateFormat) s.DateFormat->push_back({u.Type, u.Value, u.Disabled, u.Suffix});
  }
  return s;
}

}  // namespace

// Serializes the model to its stored form, then picks twelve keys from it and renames the
// capitalized ones, for example "SourcePath" to "source_path". Keys not picked, such as "OwnerId",
// do not reach the client. The ordered type keeps the keys in the order written.
nlohmann::ordered_json ResponseDatasetColumn(const models::Column& col) {
  // Being const, j is read through the operator[] that inserts nothing, and asking it for an
  // absent key is undefined. A key renamed in the model's JSON must therefore be renamed below as
  // well.
  const nlohmann::ordered_json j = col;
  return {{"id", j["id"]},       {"create_date", j["create_date"]}, {"update_date", j["update_date"]},
          {"name", j["name"]},   {"field_type", j["field_type"]},   {"base_type", j["base_type"]},
          {"path", j["Path"]},   {"source_path", j["SourcePath"]},  {"has_index", j["HasIndex"]},
          {"order", j["Order"]}, {"formatter", j["Formatter"]},     {"calculate", j["calculate"]}};
}

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<cuc::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::List(Context& c) const {
  requestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestListParams q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto page =
      uc_->List(RequestUserContext(c), uri.ID,
                {.Limit = q.Limit, .Offset = q.Offset, .OrderBy = q.OrderBy, .OrderDirection = q.OrderDirection});
  if (!page) return rest_->ResponseError(c, page.error());
  // Built as an array from the start, so a page without rows is sent as [] and not as null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& col : page->Rows) {
    // Rows keep the model's own key names ("Path", "HasIndex") and do not pass through
    // ResponseDatasetColumn. Owner and calculate are overwritten with null whatever the model
    // holds; calculate_id stays, and Get delivers the calculate object.
    nlohmann::ordered_json j = col;
    j["Owner"] = nullptr;
    j["calculate"] = nullptr;
    rows.push_back(std::move(j));
  }
  // Total comes from the use case and is not the size of this page: with limit=1 on a dataset of
  // two columns, rows has one entry and total is 2.
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->Total}});
}

void Handler::Get(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto col = uc_->GetColumn(RequestUserContext(c), uri.ID, uri.ColumnID);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, ResponseDatasetColumn(*col));
}

void Handler::GetConversionPreview(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  PreviewData req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto values = uc_->GetConversionPreview(
      RequestUserContext(c), uri.ID, uri.ColumnID,
      {.ToType = req.ToType, .DateMask = layout_of(req.DateMask), .Limit = req.Limit, .Offset = req.Offset});
  if (!values) return rest_->ResponseError(c, values.error());
  // The answer is a bare array of values in the order the use case returned them, and it stays []
  // when there are none.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : *values) out.push_back(::cache_connector::common::value_to_json(v));
  c.json(200, out);
}

void Handler::CreateColumn(Context& c) const {
  requestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  csv::RequestCreateLocal req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto col = uc_->Create(RequestUserContext(c), uri.ID, req);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, {{"row", ResponseDatasetColumn(*col)}});
}

void Handler::CreateColumnCalculate(Context& c) const {
  requestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  csv::RequestCalculate req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  Failures f;
  check_calculate(f, req.Variables);
  // Stands before the use case call, so a refused request stores nothing. f is moved from here and
  // must not be read afterwards.
  if (refuse(*rest_, c, std::move(f))) return;
  auto col = uc_->CreateCalculate(RequestUserContext(c), uri.ID, req);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, {{"row", ResponseDatasetColumn(*col)}});
}

void Handler::ColumnFormatReset(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto col = uc_->ResetFormatter(RequestUserContext(c), uri.ID, uri.ColumnID);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, {{"row", ResponseDatasetColumn(*col)}});
}

void Handler::EditColumn(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestEditColumn req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  cuc::UpdateData data;
  data.Name = req.Name;
  // A formatter that is missing or null leaves data.Format unset, and the use case then applies
  // the default format; the column's earlier format is not kept.
  if (req.Format) data.Format = format_of(*req.Format);
  // Filled by position and passed on even when no conversion is wanted: NeedConvert decides, so
  // to_type "float" with need_convert false leaves the type alone.
  data.Conversion = {req.Convert.ToType, layout_of(req.Convert.DateMask), req.Convert.NeedConvert};
  // Returns before a requested conversion has finished. The row answered below can already show
  // the new type although the work may still roll back, so a client has to watch the dataset's
  // state.
  auto col = uc_->Update(RequestUserContext(c), uri.ID, uri.ColumnID, data);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, {{"row", ResponseDatasetColumn(*col)}});
}

void Handler::EditColumnCalculate(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  csv::RequestCalculate req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  Failures f;
  check_calculate(f, req.Variables);
  if (refuse(*rest_, c, std::move(f))) return;
  auto col = uc_->UpdateCalculate(RequestUserContext(c), uri.ID, uri.ColumnID, req);
  if (!col) return rest_->ResponseError(c, col.error());
  c.json_ordered(200, {{"row", ResponseDatasetColumn(*col)}});
}

void Handler::DeleteColumn(Context& c) const {
  requestURIWithColumnID uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // Success carries no value, so just the status is set and the body stays empty.
  if (auto st = uc_->Delete(RequestUserContext(c), uri.ID, uri.ColumnID); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

// Takes the dataset's id alone, since a formula can be tried before a column exists for it. The
// variable names pass the same check as on create and edit.
void Handler::PreviewColumnCalculate(Context& c) const {
  requestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  csv::RequestPreviewCalculate req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  Failures f;
  check_calculate(f, req.Variables);
  if (refuse(*rest_, c, std::move(f))) return;
  auto page = uc_->PreviewCalculate(RequestUserContext(c), uri.ID, req);
  if (!page) return rest_->ResponseError(c, page.error());
  c.json(200, ::manager::internal::services::calculate_column_service::PaginationResultJson(*page));
}

}  // namespace manager::api::http::client_api::dataset::column
