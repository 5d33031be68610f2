/*
 * Serves the data-line routes by turning HTTP requests into use-case calls and the results back
 * into bare JSON. A handler binds the path parameters first, then, on the writing routes, parses
 * the body and converts it into lines. The first step that fails writes its error as the response
 * and ends the request, so the use case sees only converted input. The handlers decide no access
 * rights: they pass the caller's context on and relay whatever error comes back.
 */
#include "manager/backend/api/http/client-api/data-line/data_line.hpp"

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::data_line {

using ::manager::api::http::helpers::RequestUserContext;

namespace se = ::tools::server_errors;
namespace uc = ::tools::user_context;
namespace cc = ::cache_connector::common;
namespace dl = ::manager::internal::use_cases::data_line_use_case;
using ::tools::platform::Result;

namespace {

// A JSON object of values (null, booleans, numbers, texts, lists); an object inside is refused.
Result<dl::Line> line_of(const nlohmann::json& j) {
  // The type is checked first because items() also walks arrays and scalars, which would otherwise
  // give made-up keys: [1] would become a line with the key "0".
  if (!j.is_object()) return std::unexpected(se::BadRequest("a line must be a JSON object").error());
  dl::Line out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_object()) return std::unexpected(se::BadRequest("invalid value of " + k).error());
    try {
      // A conversion that throws becomes a 400 naming the key, so no exception leaves this
      // function.
      out[k] = cc::value_from_json(v);
    } catch (const std::exception&) {
      return std::unexpected(se::BadRequest("invalid value of " + k).error());
    }
  }
  return out;
}

Result<nlohmann::json> body_of(Context& c) {
  auto j = c.json_body();
  if (!j) return std::unexpected(se::BadRequest("invalid JSON body", j.error()).error());
  return j;
}

// Starting from object() makes a line without values come out as {}; a default json would be null.
nlohmann::json line_json(const dl::Line& line) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : line) out[k] = cc::value_to_json(v);
  return out;
}

}  // namespace

// The checks run during member initialisation, so a constructed handler has all three dependencies
// and its methods use them without testing.
Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::manager::internal::services::access_rights_service::Service> access,
                 std::shared_ptr<dl::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))),
      access_(::tools::di::NotNil(std::move(access))),
      uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::InsertLine(Context& c) const {
  dataLineInsertParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto body = body_of(c);
  if (!body) return rest_->ResponseError(c, body.error());
  auto line = line_of(*body);
  if (!line) return rest_->ResponseError(c, line.error());
  auto stored = uc_->Insert(RequestUserContext(c), uri.DatasetId, *line);
  if (!stored) return rest_->ResponseError(c, stored.error());
  c.json(200, line_json(*stored));
}

void Handler::InsertLines(Context& c) const {
  dataLineInsertManyParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto body = body_of(c);
  if (!body) return rest_->ResponseError(c, body.error());
  // An empty array passes and reaches the use case as an empty list, so the caller's rights are
  // still checked there.
  if (!body->is_array()) return rest_->ResponseError(c, se::BadRequest("the lines must be a JSON array").error());
  std::vector<dl::Line> lines;
  for (const auto& item : *body) {
    // The whole list is converted before anything is written: if the third of five items is bad,
    // the request ends with a 400 and InsertMany is not called.
    auto line = line_of(item);
    if (!line) return rest_->ResponseError(c, line.error());
    lines.push_back(std::move(*line));
  }
  auto stored = uc_->InsertMany(RequestUserContext(c), uri.DatasetId, lines);
  if (!stored) return rest_->ResponseError(c, stored.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : *stored) out.push_back(line_json(l));
  c.json(200, out);
}

void Handler::GetLine(Context& c) const {
  dataLineGetParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto line = uc_->Get(RequestUserContext(c), uri.DatasetId, uri.Id);
  if (!line) return rest_->ResponseError(c, line.error());
  c.json(200, line_json(*line));
}

void Handler::EditLine(Context& c) const {
  dataLineEditParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto body = body_of(c);
  if (!body) return rest_->ResponseError(c, body.error());
  auto values = line_of(*body);
  if (!values) return rest_->ResponseError(c, values.error());
  // The answer is built from what the use case reports as written, not from the request body, so
  // keys it dropped do not come back.
  auto written = uc_->Edit(RequestUserContext(c), uri.DatasetId, uri.Id, *values);
  if (!written) return rest_->ResponseError(c, written.error());
  c.json(200, line_json(*written));
}

void Handler::DeleteLine(Context& c) const {
  dataLineDeleteParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // There is no line to return, so success is the bare status.
  if (auto st = uc_->Delete(RequestUserContext(c), uri.DatasetId, uri.Id); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace manager::api::http::client_api::data_line
