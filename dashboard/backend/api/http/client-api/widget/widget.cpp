/*
 * Turns HTTP requests about widgets into calls on the widget use case, and its results into JSON.
 * Each handler binds its input first, then builds the user context, then calls the use case, and
 * stops at the first failure with that error as the answer. The reading handlers also limit a
 * share-link visitor to the shared project, before the use case is asked for anything. The
 * handlers keep no state between requests; they share only the use case, the REST service and the
 * two repositories behind the share check.
 */
#include "dashboard/backend/api/http/client-api/widget/widget.hpp"

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::widget {
namespace {

namespace wuc = internal::use_cases::widget_use_case;
namespace se = ::tools::server_errors;
namespace models = internal::models;
using ::tools::http::Context;
using ::tools::rest_service::BindKind;
using ::tools::user_context::UserContext;

// Passed by the share-link step alone: the caller is a link visitor, not a signed-in user.
const ::tools::remote::manager_client::ShareResponse* share_of(const Context& c) {
  // Null tells the callers that no share limit applies. A signed-in user gets null even when the
  // request also carries a share.
  if (!c.get_bool("sharedAuthorized") || c.get_bool("authorized")) return nullptr;
  static const ::tools::remote::manager_client::ShareResponse kNone{};
  const auto* share = c.get_as<::tools::remote::manager_client::ShareResponse>("sharedInfo");
  // A share request whose record is missing must not give null, as that would lift the limit; it
  // gets an empty record, which is static so that the pointer stays valid.
  return share ? share : &kNone;
}

::tools::platform::Error bad_types(const std::string& what) {
  // Gives each type mismatch the same message and passes the parser's own text along as the inner
  // error.
  return se::BadRequest("received unexpected data types", ::tools::platform::Error(what)).error();
}

// A JSON member decoded into T; null or absent stays empty.
template <class T>
::tools::platform::Status decode(const nlohmann::json& j, std::optional<T>& out) {
  if (j.is_null()) return {};
  // The JSON library throws when the type doesn't fit, for example on a string where a list of
  // users is expected; here that becomes a bad request instead of leaving the handler.
  try {
    out = j.get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(bad_types(e.what()));
  }
  return {};
}

// The ordered variant keeps the keys in the order in which the model writes them.
nlohmann::ordered_json widget_json(const models::Widget& w) { return nlohmann::ordered_json(w); }

// Turns a map by id into a JSON object. JSON keys are strings, so id 7 becomes "7".
template <class M>
nlohmann::ordered_json by_id(const M& map) {
  // Starts as an object so that an empty map is sent as {} and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, v] : map) out[std::to_string(id)] = v;
  return out;
}

}  // namespace

// All the dependencies pass through NotNil here, because the handlers dereference them with no
// check of their own.
Handler::Handler(std::shared_ptr<wuc::Interface> uc, std::shared_ptr<::tools::rest_service::Service> rest,
                 ShareScope share)
    : uc_(::tools::di::NotNil(std::move(uc))), rest_(::tools::di::NotNil(std::move(rest))), share_(std::move(share)) {
  ::tools::di::NotNil(share_.projects);
  ::tools::di::NotNil(share_.layers);
}

// Tells whether the request may go on to this widget. On false the error has already been
// answered, so the caller must return and write nothing more.
bool Handler::widget_in_share(Context& c, const UserContext& uc, std::uint64_t widget_id) const {
  const auto* share = share_of(c);
  if (!share) return true;
  bool in = false;
  // Only in space 1 is source_id compared with project ids; in any other space the visitor is
  // refused. With source_id 5, a widget placed in projects 3 and 5 passes, and one placed only in
  // 3 does not.
  if (share->space == 1) {
    auto projects = share_.projects->GetByWidgetId(uc, widget_id);
    if (!projects) {
      rest_->ResponseError(c, projects.error());
      return false;
    }
    in = std::any_of(projects->begin(), projects->end(), [&](const auto& p) { return p.id == share->source_id; });
  }
  if (!in) rest_->ResponseError(c, se::Forbidden("").error());
  return in;
}

// Lists a page of widgets by the query's filters. For a share visitor the filter on ids is
// replaced by the widgets of one layer.
void Handler::List(Context& c) const {
  RequestList q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  wuc::ListRequest r;
  r.QueryParams = {.OrderBy = q.OrderBy,
                   .OrderDirection = q.OrderDirection,
                   .Search = q.Search,
                   .Name = q.Name,
                   .Description = q.Description,
                   .IncludeIDs = q.IncludeIDs};
  r.LayerID = q.LayerID;
  r.Limit = q.Limit;
  r.Offset = q.Offset;
  // A visitor has to name a layer: id 0 is refused without a lookup.
  if (const auto* share = share_of(c)) {
    // Only the widgets of one layer of the shared project.
    auto layer = q.LayerID == 0
                     ? ::tools::platform::Result<internal::models::Layer>(std::unexpected(se::Forbidden("").error()))
                     : share_.layers->Get(uc, q.LayerID);
    // A failed lookup, another space and a layer of another project all get the same answer, so a
    // visitor can't learn from it which layers exist.
    if (!layer || share->space != 1 || layer->project_id != share->source_id)
      return rest_->ResponseError(c, se::Forbidden("").error());
    std::vector<std::uint64_t> placed;
    // Keeps the layer's widgets that were also asked for: with 4, 5 and 6 on the layer and ids 5
    // and 9 requested, only 5 stays. Without requested ids all of them stay. Items without a
    // widget are skipped, and a layer without settings counts as empty.
    for (const auto& item : layer->settings.value_or(std::vector<internal::models::SettingsItem>{}))
      if (item.widget_id && (!q.IncludeIDs || std::count(q.IncludeIDs->begin(), q.IncludeIDs->end(), *item.widget_id)))
        placed.push_back(*item.widget_id);
    // Set even when nothing was kept, so the use case gets a list that is present but empty, not
    // an absent one.
    r.QueryParams.IncludeIDs = std::move(placed);
  }
  auto page = uc_->List(uc, std::move(r));
  if (!page) return rest_->ResponseError(c, page.error());
  // An array from the start, so a page without widgets is sent as []. Owners and components go
  // next to the rows, keyed by id, so one that several rows share is sent once.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& w : page->first.Widgets) rows.push_back(widget_json(w));
  c.json_ordered(200, {{"rows", std::move(rows)},
                       {"total", page->second},
                       {"users", by_id(page->first.Owners)},
                       {"components", by_id(page->first.Components)}});
}

void Handler::GetWidget(Context& c) const {
  RequestURI u;
  RequestLayer q;
  if (auto st = rest_->BindUri(c, u); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  // Comes before the use case, so a widget outside the share is not loaded through it; the refusal
  // has been sent by then.
  if (!widget_in_share(c, uc, u.WidgetID)) return;
  auto w = uc_->Get(uc, {.ID = u.WidgetID, .LayerID = q.LayerID});
  if (!w) return rest_->ResponseError(c, w.error());
  // The component key is sent in any case, with null when the widget has none.
  c.json_ordered(200, {{"row", widget_json(*w)},
                       {"component", w->component ? nlohmann::ordered_json(*w->component) : nlohmann::ordered_json()}});
}

void Handler::GetWidgetInfo(Context& c) const {
  RequestURI u;
  RequestLayer q;
  if (auto st = rest_->BindUri(c, u); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  if (!widget_in_share(c, uc, u.WidgetID)) return;
  auto info = uc_->GetInfo(uc, {.ID = u.WidgetID, .LayerID = q.LayerID});
  if (!info) return rest_->ResponseError(c, info.error());
  // Sent as [] when there are no datasets, while a missing owner is sent as null.
  nlohmann::ordered_json datasets = nlohmann::ordered_json::array();
  for (const auto& d : info->Datasets) datasets.push_back(d);
  c.json_ordered(200, {{"name", info->widget.name},
                       {"owner", info->Owner ? nlohmann::ordered_json(*info->Owner) : nlohmann::ordered_json()},
                       {"update_date", info->widget.update_date},
                       {"create_date", info->widget.create_date},
                       {"datasets", std::move(datasets)}});
}

// Both ids come from the path and no layer is read, unlike in the two handlers above.
void Handler::GetWidgetDataset(Context& c) const {
  RequestWidgetDataset u;
  if (auto st = rest_->BindUri(c, u); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  if (!widget_in_share(c, uc, u.WidgetID)) return;
  auto d = uc_->GetDataset(uc, u.WidgetID, u.DatasetId);
  if (!d) return rest_->ResponseError(c, d.error());
  c.json_ordered(200, nlohmann::ordered_json(*d));
}

// Creates a widget from the JSON body and answers its id and creation date.
void Handler::CreateWidget(Context& c) const {
  CreateRequest b;
  if (auto st = rest_->Bind(c, b, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  wuc::CreateRequest r{.Name = b.Name,
                       .Description = b.Description,
                       .NameAlignment = b.NameAlignment,
                       .DescriptionAlignment = b.DescriptionAlignment,
                       .ViewOptions = ::tools::types::RawJSON(b.ViewOptions),
                       .ComponentID = b.ComponentID};
  // These members arrive as plain JSON and get their types here, before Create runs, so a wrong
  // type stops the request with nothing stored. Null or absent ones stay empty in the request.
  if (auto st = decode(b.DataOptions, r.DataOptions); !st) return rest_->ResponseError(c, st.error());
  if (auto st = decode(b.Users, r.Users); !st) return rest_->ResponseError(c, st.error());
  if (auto st = decode(b.Groups, r.Groups); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  auto created = uc_->Create(uc, r);
  if (!created) return rest_->ResponseError(c, created.error());
  // Reads the widget again by its new id, with no layer, and takes create_date from that read. If
  // the read fails, its error is the answer although Create has succeeded.
  auto read = uc_->Get(uc, {.ID = created->id, .LayerID = 0});
  if (!read) return rest_->ResponseError(c, read.error());
  c.json_ordered(200, {{"id", read->id}, {"create_date", read->create_date}});
}

// Reads the body twice: as a typed form for checking, and as plain JSON for the update itself. The
// plain JSON still tells an absent member from one set to null, which the optionals of the form
// can't do.
void Handler::EditWidget(Context& c) const {
  RequestURI u;
  if (auto st = rest_->BindUri(c, u); !st) return rest_->ResponseError(c, st.error());
  // Text that doesn't parse gives a discarded value, which is no object either, so broken JSON,
  // arrays and plain values all end in the same bad request.
  auto body = nlohmann::json::parse(c.body(), nullptr, false);
  if (!body.is_object()) return rest_->ResponseError(c, bad_types("the body is not a JSON object"));
  // bodyValidate: the body against the update form; the values stored are the body's own.
  UpdateRequest check;
  if (auto st = rest_->Bind(c, check, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // A name given (not null) has 1 to 250 characters after trimming; the validator skips an empty one.
  if (check.Name && check.Name->empty()) {
    auto e = se::ValidationError({{"name", {.Namespace = "UpdateRequest.Name", .key = "min", .condition = "1"}}});
    e.Message = "validation error";  // as the binder's own validation answers
    return rest_->ResponseError(c, e.error());
  }
  // Decoded only to check the types; the results are not used further, as Update gets the body.
  std::optional<std::vector<::tools::remote::manager_client::DataOption>> options;
  std::optional<std::vector<models::UsersRights>> users;
  std::optional<std::vector<models::GroupsRights>> groups;
  if (auto st = decode(check.DataOptions, options); !st) return rest_->ResponseError(c, st.error());
  if (auto st = decode(check.Users, users); !st) return rest_->ResponseError(c, st.error());
  if (auto st = decode(check.Groups, groups); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  if (auto st = uc_->Update(uc, u.WidgetID, body); !st) return rest_->ResponseError(c, st.error());
  // Answers the status alone, with no JSON.
  c.status(200);
}

// Takes the ids from the query and passes them to the use case in a single call, so there is one
// answer for the whole set and none per widget.
void Handler::DeleteMultiple(Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto uc = middleware::RequestUserContext(c);
  if (auto st = uc_->Delete(uc, q.IDs); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::widget
