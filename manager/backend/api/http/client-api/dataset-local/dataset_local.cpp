// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/dataset-local/dataset_local.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"

namespace manager::api::http::client_api::dataset_local {

namespace rs = ::tools::rest_service;
namespace duc = ::manager::internal::use_cases::dataset_use_case;
namespace models = ::manager::internal::models;
namespace ds = ::manager::api::http::client_api::dataset;
using rs::field;
using ::tools::http::Context;
using Json = nlohmann::ordered_json;

namespace {

// One plug-in setting of the dataset, such as its SQL text. The id is optional in the request;
// Create turns a missing one into 0.
struct RequestField {
  std::optional<std::uint64_t> id;
  std::string name;
  std::string value;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestField::id, {.json = "id"}),
                           field("Name", &RequestField::name, {.json = "name"}),
                           field("Value", &RequestField::value, {.json = "value"}));
  }
};

// One column as the client describes it. base_type travels as a plain integer and becomes a
// ColumnType in Create.
struct RequestColumn {
  std::string name;
  std::string field_type;
  std::int64_t base_type = 0;
  std::string source_path;
  std::string path;
  static auto fields() {
    using R = RequestColumn;
    return std::make_tuple(
        field("Name", &R::name, {.json = "name"}), field("FieldType", &R::field_type, {.json = "field_type"}),
        field("BaseType", &R::base_type, {.json = "base_type"}),
        field("SourcePath", &R::source_path, {.json = "source_path"}), field("Path", &R::path, {.json = "path"}));
  }
};

// The JSON body that Create and Edit share. The optional members keep "not sent" apart from "sent
// empty", a difference Edit and answer() depend on. fields_ has its underscore because the static
// fields() already takes the name.
struct RequestBody {
  std::string name;
  std::string comment;
  std::optional<std::vector<ds::RequestRight>> users;
  std::optional<std::vector<ds::RequestRight>> groups;
  std::int64_t schedule_time = 0;
  std::string cron_string;
  std::optional<std::uint64_t> datasource_id;
  std::string plugin_name;
  std::optional<std::vector<RequestField>> fields_;
  std::vector<RequestColumn> columns;
  std::optional<std::int64_t> progress_type;
  bool internal = false;
  // Ties each member to its JSON key and its checks; Bind works from this table, so a member
  // missing here would keep its default whatever the client sends.
  static auto fields() {
    using R = RequestBody;
    return std::make_tuple(field("Name", &R::name, {.json = "name", .binding = "min=1,max=250", .mod = "trim"}),
                           field("Comment", &R::comment, {.json = "comment", .binding = "max=250", .mod = "trim"}),
                           field("Users", &R::users, {.json = "users"}),
                           field("Groups", &R::groups, {.json = "groups"}),
                           field("ScheduleTime", &R::schedule_time, {.json = "schedule_time"}),
                           field("CronString", &R::cron_string, {.json = "cron_string"}),
                           field("DatasourceID", &R::datasource_id, {.json = "datasource_id"}),
                           field("PluginName", &R::plugin_name, {.json = "plugin_name"}),
                           field("Fields", &R::fields_, {.json = "fields", .binding = "omitempty,dive"}),
                           field("Columns", &R::columns, {.json = "columns", .binding = "dive"}),
                           field("ProgressType", &R::progress_type, {.json = "progress_type"}),
                           field("Internal", &R::internal, {.json = "internal"}));
  }
};

// The dataset id from the route. Zero does not pass the binding, so Edit goes on with a positive
// id.
struct RequestURI {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestURI::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// Builds the answer from the stored dataset, but takes users and groups from the request rather
// than from the dataset. A list that was not sent comes back as null.
Json answer(const models::Dataset& d, const RequestBody& body) {
  Json out = d;
  out["users"] = body.users ? ds::RightsJson(*body.users) : Json(nullptr);
  out["groups"] = body.groups ? ds::RightsJson(*body.groups) : Json(nullptr);
  return out;
}

}  // namespace

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<duc::Interface> use_case,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      after_(::tools::di::NotNil(std::move(after_answer))) {}

// Binds the body, copies it into the use case's parameters, creates the dataset, answers and then
// audits. An error at binding or creation is answered at once and ends the call, so a failed
// creation leaves no audit entry.
void Handler::Create(Context& c) const {
  RequestBody body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  duc::CreateLocalParams p;
  p.Name = body.name;
  p.Comment = body.comment;
  // A new dataset has no stored rights that could be kept, so a missing list simply counts as an
  // empty one, unlike in Edit.
  p.Users = ds::UsersRights(body.users.value_or(std::vector<ds::RequestRight>{}));
  p.Groups = ds::GroupsRights(body.groups.value_or(std::vector<ds::RequestRight>{}));
  p.ScheduleTime = body.schedule_time;
  p.CronString = body.cron_string;
  p.DatasourceId = body.datasource_id;
  p.PluginName = body.plugin_name;
  // Fields stays unset when the request has none; an empty list in the request sets it to an empty
  // list, so the use case can tell the two apart.
  if (body.fields_) {
    std::vector<models::DatasetField> fields;
    for (const auto& f : *body.fields_) fields.push_back({.Id = f.id.value_or(0), .Name = f.name, .Value = f.value});
    p.Fields = std::move(fields);
  }
  for (const auto& col : body.columns) {
    p.Columns.push_back({.Name = col.name,
                         .FieldType = col.field_type,
                         .BaseType = static_cast<::cache_connector::common::ColumnType>(col.base_type),
                         .SourcePath = col.source_path,
                         .Path = col.path});
  }
  p.ProgressType = body.progress_type;
  p.Internal = body.internal;
  auto r = uc_->CreateLocalDataset(ds::RequestUserContext(c), p);
  if (!r) return rest_->ResponseError(c, r.error());
  // The answer is written before the audit, which gets after_ as its executor. Its parameters are
  // copied into strings of their own and moved along, so they do not depend on r, which ends with
  // this method.
  c.json_ordered(200, answer(*r, body));
  std::vector<std::pair<std::string, std::string>> params{
      {"id", std::to_string(r->Base.Id)}, {"name", r->Name}, {"type", "local"}};
  // The source's name is added just when the created dataset has a data source.
  if (r->Datasource) params.emplace_back("datasource_name", r->Datasource->Name);
  ds::Audit(c, *after_, "DatasetCreate", std::move(params));
}

// Takes the id from the route and the rest from the body, with the same early return on an error
// as Create. What goes on to the use case is name, comment, rights and schedule; the source,
// plug-in, fields and columns that the shared body can carry are not passed.
void Handler::Edit(Context& c) const {
  RequestURI uri;
  RequestBody body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  duc::RequestBody req;
  req.Name = body.name;
  req.Comment = body.comment;
  // An absent list keeps the stored rights of its kind.
  if (body.users) req.Users = ds::UsersRights(*body.users);
  if (body.groups) req.Groups = ds::GroupsRights(*body.groups);
  req.ScheduleTime = body.schedule_time;
  req.CronString = body.cron_string;
  auto r = uc_->UpdateLocal(ds::RequestUserContext(c), uri.id, req);
  if (!r) return rest_->ResponseError(c, r.error());
  // A list that was not sent is answered as null even though its stored rights remain: a body with
  // users alone gets its users back and "groups": null.
  c.json_ordered(200, answer(*r, body));
}

}  // namespace manager::api::http::client_api::dataset_local
