/*
 * Serves the layer requests of a project by binding the URI and the query or body, passing typed
 * values to the use case and turning its result into ordered JSON. The result of each bind, decode
 * and use-case call is checked before the next step, and a failure ends the request through
 * ResponseError. Create and Edit share save_request for decoding, and the answers that carry one
 * layer share with_bindings. Display bindings change form on the way in through stored_of, and on
 * the way out of Get through display_json. The handler holds two shared pointers and its const
 * methods keep nothing between requests.
 */
#include "dashboard/backend/api/http/client-api/project/layer/layer.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::layer {

namespace models = internal::models;
namespace use_case = internal::use_cases::layer_use_case;
using ::tools::platform::Result;

namespace {

// A display binding as clients send and read it: the items that depend on it by uid.
struct DisplayBinding {
  std::string From;
  // Null when the client left the payload out or sent null; stored_of treats both the same.
  nlohmann::json Payload;
  std::vector<std::string> Dependencies;
};

// Wraps each uid in a dependency record whose other members keep their defaults. The conversion of
// the payload can throw, so the call belongs inside a try block, as in save_request.
models::SettingsDisplayBinding stored_of(const DisplayBinding& b) {
  models::SettingsDisplayBinding out;
  out.binding_from = b.From;
  // A null payload is skipped, so out.payload keeps its default instead of being converted from
  // null.
  if (!b.Payload.is_null()) b.Payload.get_to(out.payload);
  for (const auto& uid : b.Dependencies) out.dependencies.push_back({.settings_item_uid = uid});
  return out;
}

// Reverses stored_of for reading: dependencies on uids a and b come out as "dependent": ["a",
// "b"]. The list starts as an array so that a binding without dependencies gives [] and not null.
nlohmann::ordered_json display_json(const models::SettingsDisplayBinding& b) {
  nlohmann::ordered_json dependent = nlohmann::ordered_json::array();
  for (const auto& d : b.dependencies) dependent.push_back(d.settings_item_uid);
  return {{"from", b.binding_from}, {"payload", nlohmann::ordered_json(b.payload)}, {"dependent", dependent}};
}

// The body's lists decoded: settings and bindings stay absent when absent or null, display bindings are
// always a list.
Result<use_case::SaveRequest> save_request(const RequestBody& body, std::string language) {
  use_case::SaveRequest out{.Language = std::move(language), .Name = body.Name, .LayerType = body.LayerType};
  try {
    if (!body.Settings.is_null()) out.Settings = body.Settings.get<std::vector<models::SettingsItem>>();
    if (!body.Bindings.is_null()) out.Bindings = body.Bindings.get<std::vector<use_case::SettingsBinding>>();
    // Set before the null check, so an absent or null display_bindings reaches the use case as an
    // empty list, not as a missing value.
    out.DisplayBindings.emplace();
    if (!body.DisplayBindings.is_null())
      for (const auto& b : body.DisplayBindings) {
        // The lookups below need an object. This throw ends in the same bad-request result as a
        // failed conversion.
        if (!b.is_object()) throw std::invalid_argument("display binding is not an object");
        // A missing key takes the default given here, but a "from" that is present and not a
        // string, null included, throws.
        DisplayBinding in{.From = b.value("from", std::string()), .Payload = b.value("payload", nlohmann::json())};
        if (auto it = b.find("dependent"); it != b.end() && !it->is_null())
          in.Dependencies = it->get<std::vector<std::string>>();
        out.DisplayBindings->push_back(stored_of(in));
      }
    // Iterating a JSON object visits its values, so {} or {"x": {"from": "a"}} passes the loop
    // above without an error; this check is what refuses them.
    if (!body.DisplayBindings.is_null() && !body.DisplayBindings.is_array())
      throw std::invalid_argument("display_bindings is not a list");
  } catch (const std::exception& e) {
    // Exceptions from the conversions stop here and become a failed Result, with their text as the
    // inner error, so the handlers need only test the result.
    return ::tools::platform::fail(
        ::tools::server_errors::BadRequest("received unexpected data types", ::tools::platform::Error(e.what()))
            .error());
  }
  return out;
}

// Serializes the layer and then sets "bindings", which replaces a value the layer's own JSON has
// under that key or else appends it. No bindings give [].
nlohmann::ordered_json with_bindings(const models::Layer& layer,
                                     const std::vector<use_case::SettingsBinding>& bindings) {
  nlohmann::ordered_json row = layer;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : bindings) list.push_back(nlohmann::ordered_json(b));
  row["bindings"] = std::move(list);
  return row;
}

}  // namespace

// Both pointers pass through NotNil once, which is why the methods use rest_ and uc_ without
// checking them.
Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<use_case::UseCase> uc)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(uc))) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<use_case::UseCase> uc) {
  return std::make_unique<Handler>(std::move(rest), std::move(uc));
}

void Handler::List(::tools::http::Context& c) const {
  requestListUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestList q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  use_case::ListRequest request{
      .LayerListParams = {.OrderBy = q.OrderBy, .OrderDirection = q.OrderDirection, .Name = q.Name, .Search = q.Search},
      .Limit = q.Limit,
      .Offset = q.Offset};
  auto list = uc_->List(middleware::RequestUserContext(c), uri.ProjectID, std::move(request));
  if (!list) return rest_->ResponseError(c, list.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& l : list->Layers) {
    nlohmann::ordered_json row = l;
    // The access right belongs to the list as a whole, so the same value is written into each row.
    row["access_right"] = list->AccessRight;
    rows.push_back(std::move(row));
  }
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", list->Total}});
}

void Handler::Get(::tools::http::Context& c) const {
  requestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto got = uc_->Get(middleware::RequestUserContext(c), uri.ProjectID, uri.LayerID);
  if (!got) return rest_->ResponseError(c, got.error());
  auto row = with_bindings(got->Layer, got->Bindings);
  // The stored display bindings are rewritten in the client's form, and the assignment below
  // decides what "display_bindings" holds, whatever the layer's own JSON has there.
  nlohmann::ordered_json display = nlohmann::ordered_json::array();
  for (const auto& b : got->Layer.display_bindings) display.push_back(display_json(b));
  row["display_bindings"] = std::move(display);
  row["access_right"] = got->AccessRight;
  c.json_ordered(200, row);
}

void Handler::Create(::tools::http::Context& c) const {
  requestCreateUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestBody body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // The lists are decoded before the use case runs, so a malformed one ends the request with
  // nothing created.
  auto request = save_request(body, std::string(c.header("Accept-Language")));
  if (!request) return rest_->ResponseError(c, request.error());
  auto created = uc_->Create(middleware::RequestUserContext(c), uri.ProjectID, *request);
  if (!created) return rest_->ResponseError(c, created.error());
  c.json_ordered(200, {{"row", with_bindings(created->Layer, created->Bindings)}});
}

void Handler::Copy(::tools::http::Context& c) const {
  RequestCopy uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto copy = uc_->CopyLayer(middleware::RequestUserContext(c), std::string(c.header("Accept-Language")), uri.ProjectID,
                             uri.LayerID);
  if (!copy) return rest_->ResponseError(c, copy.error());
  c.json_ordered(200, {{"row", with_bindings(copy->Layer, copy->Bindings)}});
}

void Handler::Edit(::tools::http::Context& c) const {
  requestParams uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestBodyUpdate body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // RequestBodyUpdate is the same type as RequestBody, so an edit follows the decoding rules of a
  // create: missing settings stay unset, while missing display_bindings become an empty list.
  auto request = save_request(body, std::string(c.header("Accept-Language")));
  if (!request) return rest_->ResponseError(c, request.error());
  auto saved = uc_->Update(middleware::RequestUserContext(c), uri.ProjectID, uri.LayerID, *request);
  if (!saved) return rest_->ResponseError(c, saved.error());
  c.json_ordered(200, {{"row", with_bindings(saved->Layer, saved->Bindings)}});
}

void Handler::Delete(::tools::http::Context& c) const {
  requestDelete uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Delete(middleware::RequestUserContext(c), uri.ProjectID, uri.LayerID); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::layer
