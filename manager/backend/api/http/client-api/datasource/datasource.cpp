/*
 * Translates HTTP requests on data sources into use case calls and the results back into JSON.
 * Each handler binds its input, builds the caller's context, makes its call and answers; the first
 * error goes to ResponseError and ends the handler. The writing handlers share the helpers that
 * turn request lists into model fields and rights rows. After a successful change they set the
 * answer first and then queue the audit records, so the audit step cannot alter the result.
 */
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::client_api::datasource {

namespace ul = ::tools::logging::user_logger;
namespace ucx = ::tools::user_context;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace app_models = ::manager::internal::app_models;
using ::tools::http::Context;
using ::tools::rest_service::BindKind;

namespace {

// The handlers pass this context to the use case, which needs to know who is calling.
ucx::UserContext user_context(Context& c) {
  return ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(::manager::internal::helpers::MustGetUserAccessInfo(c))});
}

// Cuts white space from both ends and keeps what lies inside. For two spaces, "ab" and one space,
// b is 2 and e is 3, so two characters are taken. An empty or all-blank string returns early,
// because there is no position to compute with.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Builds the model's fields from the request's. Ids are kept only when the caller of this helper
// asks for them; otherwise each becomes 0, whatever the client sent. Values are trimmed here,
// while names are passed on as they came.
std::vector<app_models::DatasourceField> plain_fields(const std::vector<RequestField>& in, bool with_ids) {
  std::vector<app_models::DatasourceField> out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back({with_ids ? f.id : 0, f.name, trim(f.value), false});
  return out;
}

// Fills only the grantee's id and level in each row; the source they belong to is not set here.
// Create and Edit both use it, despite the name of the type it returns. Empty lists give empty
// lists.
duc::RequestCreate sharing(const std::vector<RequestRight>& groups, const std::vector<RequestRight>& users) {
  duc::RequestCreate r;
  for (const auto& g : groups) {
    ar::GroupsRights row;
    row.GroupId = g.id;
    row.AccessRight = g.access_right;
    r.Groups.push_back(std::move(row));
  }
  for (const auto& u : users) {
    ar::UsersRights row;
    row.UserId = u.id;
    row.AccessRight = u.access_right;
    r.Users.push_back(std::move(row));
  }
  return r;
}

}  // namespace

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<duc::Interface> use_case,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      after_(::tools::di::NotNil(std::move(after_answer))) {}

// Does nothing when the request has no logger or there is nothing to record. The logger, the
// action name and the records are copied or moved into the task, because it may run after the
// request and its context are gone. The result of the submission is ignored, so a refused task
// loses its audit lines but leaves the request as answered.
void Handler::audit(Context& c, const char* action, std::vector<AuditRecord> records) const {
  const auto* logger = c.get_as<ul::UserLogger>("user_logger");
  if (logger == nullptr || records.empty()) return;
  (void)after_->try_submit([log = *logger, action = std::string(action), records = std::move(records)] {
    for (const auto& r : records) {
      std::vector<ul::AuditParam> params{{"id", std::to_string(r.id)}, {"name", r.name}};
      if (!r.db.empty()) params.push_back({"db", r.db});
      log.Log(action, params);
    }
  });
}

void Handler::List(Context& c) const {
  RequestListParams q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto page = uc_->ListView(user_context(c), {q.offset, q.limit, q.order_by, q.order_direction, q.search, q.sql});
  if (!page) return rest_->ResponseError(c, page.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : page->first) {
    nlohmann::ordered_json j = r.Row;
    // The level arrives with each row from the use case, so no second lookup by id is needed here.
    j["access_right"] = r.AccessRight;
    rows.push_back(std::move(j));
  }
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->second}});
}

void Handler::Get(Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Get(user_context(c), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : r->UsersRights) users.push_back(u);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : r->GroupsRights) groups.push_back(g);
  c.json_ordered(200, {{"row", r->Datasource},
                       {"access_right", r->AccessRight},
                       {"users", std::move(users)},
                       {"groups", std::move(groups)}});
}

void Handler::Create(Context& c) const {
  RequestCreate req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto ctx = user_context(c);
  app_models::Datasource ds;
  ds.Name = req.name;
  ds.Comment = req.comment;
  ds.PluginName = req.plugin_name;
  // The caller becomes the owner. Without a user id in the access info, the owner keeps the
  // model's initial value.
  if (const auto* info = ctx.CurrentUserInfo(); info && info->user_id) ds.OwnerID = *info->user_id;
  // New fields have no stored ids yet, so those in the request are dropped.
  ds.DecryptedFields = plain_fields(req.fields_, false);
  auto r = uc_->Create(ctx, std::move(ds), sharing(req.groups, req.users));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"id", r->ID}});
  audit(c, "DatasourceCreate", {{r->ID, r->Name, r->PluginName}});
}

void Handler::Delete(Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Delete(user_context(c), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  c.status(200);
  // The use case returns the deleted record, which is how the name can still be logged. The empty
  // last value keeps "db" out of the audit line.
  audit(c, "DatasourceDelete", {{r->Base.Id, r->Name, ""}});
}

void Handler::DeleteMultiple(Context& c) const {
  RequestIds q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // No ids counts as success: the answer is 200, with no use case call and no audit record.
  if (q.ids.empty()) return c.status(200);
  auto r = uc_->DeleteMulti(user_context(c), q.ids);
  if (!r) return rest_->ResponseError(c, r.error());
  c.status(200);
  std::vector<AuditRecord> records;
  // Records follow what the use case returned, not the ids requested, so the log names the sources
  // it reports as deleted.
  for (const auto& d : *r) records.push_back({d.Base.Id, d.Name, ""});
  audit(c, "DatasourceDelete", std::move(records));
}

void Handler::Edit(Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestUpdate req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  app_models::Datasource ds;
  // The path alone decides which source is edited, as the body carries no source id. The plug-in
  // is left unset too, since the request has no such field.
  ds.ID = uri.id;
  ds.Name = req.name;
  ds.Comment = req.comment;
  // Ids are kept here so that each value can be matched to an existing field.
  ds.DecryptedFields = plain_fields(req.fields_, true);
  auto r = uc_->Update(user_context(c), std::move(ds), sharing(req.groups, req.users));
  if (!r) return rest_->ResponseError(c, r.error());
  c.status(204);
  audit(c, "DatasourceEdit", {{r->Base.Id, r->Name, r->PluginName}});
}

void Handler::GetConnectFields(Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->GetExposedConnectFieldsDecrypted(user_context(c), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& f : *r) {
    // A secured field is still listed with its id and name, but its value is replaced by an empty
    // string. The flag lets the client tell a hidden value from one that is really empty.
    fields.push_back(
        {{"id", f.ID}, {"name", f.Name}, {"value", f.KeepSecure ? "" : f.Value}, {"is_secured", f.KeepSecure}});
  }
  c.json_ordered(200, {{"fields", std::move(fields)}});
}

void Handler::CheckConnection(Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestCheckConnection req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // Only the id and the submitted fields are filled in, so the check receives the values in the
  // form together with the source they belong to. No audit record is written.
  app_models::Datasource ds;
  ds.ID = uri.id;
  ds.DecryptedFields = plain_fields(req.fields_, true);
  auto r = uc_->CheckConnection(user_context(c), std::move(ds));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"status", *r}});
}

}  // namespace manager::api::http::client_api::datasource
