// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/dataset-merge/dataset_merge.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"

namespace manager::api::http::client_api::dataset_merge {

namespace rs = ::tools::rest_service;
namespace duc = ::manager::internal::use_cases::dataset_use_case;
namespace ds = ::manager::api::http::client_api::dataset;
using rs::field;
using ::tools::http::Context;
using Json = nlohmann::ordered_json;

namespace {

// Turns a merge request into a use case call and its result into the HTTP answer. The request
// structs describe the JSON body through their fields() tuples, which Bind uses to fill and check
// them; Create then copies them into the use case's own types, so the wire format and the use case
// can change separately. A failed bind or use case call is answered through ResponseError and ends
// the request before any audit record is made.
struct JoinColumn {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> type;
  static auto fields() {
    return std::make_tuple(field("ID", &JoinColumn::id, {.json = "id"}),
                           field("Name", &JoinColumn::name, {.json = "name"}),
                           field("Type", &JoinColumn::type, {.json = "type"}));
  }
};

// The optional members keep a key that was left out apart from one sent as an empty text, and
// Create passes that difference on to the use case unchanged.
struct JoinTable {
  std::optional<std::uint64_t> id;
  std::string name;
  std::optional<std::string> scheme;
  // Optional in type but required in the binding: Create dereferences it without a check, so the
  // two must stay together.
  std::optional<std::vector<JoinColumn>> columns;
  std::optional<std::string> join_type, join_table, join_column, foreign_key;
  static auto fields() {
    using R = JoinTable;
    return std::make_tuple(field("ID", &R::id, {.json = "id"}), field("Name", &R::name, {.json = "name"}),
                           field("Scheme", &R::scheme, {.json = "scheme"}),
                           field("Columns", &R::columns, {.json = "columns", .binding = "required"}),
                           field("JoinType", &R::join_type, {.json = "join_type"}),
                           field("JoinTable", &R::join_table, {.json = "join_table"}),
                           field("JoinColumn", &R::join_column, {.json = "join_column"}),
                           field("ForeignKey", &R::foreign_key, {.json = "foreign_key"}));
  }
};

struct RequestCreateMerge {
  std::string name;
  std::string comment;
  std::vector<ds::RequestRight> users;
  std::vector<ds::RequestRight> groups;
  // Passed on as it came, absent included; this handler does not itself branch on whether a source
  // database is named.
  std::optional<std::uint64_t> datasource_id;
  std::optional<std::vector<JoinTable>> join;
  static auto fields() {
    using R = RequestCreateMerge;
    return std::make_tuple(field("Name", &R::name, {.json = "name", .binding = "min=1,max=250", .mod = "trim"}),
                           field("Comment", &R::comment, {.json = "comment"}),
                           field("Users", &R::users, {.json = "users"}),
                           field("Groups", &R::groups, {.json = "groups"}),
                           field("DatasourceID", &R::datasource_id, {.json = "datasource_id"}),
                           field("Join", &R::join, {.json = "join", .binding = "required,dive"}));
  }
};

}  // namespace

// Each pointer goes through NotNil before it is stored, which is why Create uses all three without
// testing them.
Handler::Handler(std::shared_ptr<duc::Interface> use_case, std::shared_ptr<rs::Service> rest,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : uc_(::tools::di::NotNil(std::move(use_case))),
      rest_(::tools::di::NotNil(std::move(rest))),
      after_(::tools::di::NotNil(std::move(after_answer))) {}

void Handler::Create(Context& c) const {
  RequestCreateMerge body;
  // Must come before any use of body: the dereferences of join and columns below rely on the
  // required bindings having been checked here.
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  duc::RequestCreateMerge req;
  req.Name = body.name;
  req.Comment = body.comment;
  req.Users = ds::UsersRights(body.users);
  req.Groups = ds::GroupsRights(body.groups);
  req.DatasourceId = body.datasource_id;
  for (const auto& t : *body.join) {
    duc::JoinTableInfo info{.Id = t.id,
                            .Name = t.name,
                            .Scheme = t.scheme,
                            .Columns = {},
                            .JoinType = t.join_type,
                            .JoinTable = t.join_table,
                            .JoinColumn = t.join_column,
                            .ForeignKey = t.foreign_key};
    // Columns starts empty in the initializer above and is filled here, in the order of the
    // request.
    for (const auto& col : *t.columns) info.Columns.push_back({.Id = col.id, .Name = col.name, .Type = col.type});
    req.Join.push_back(std::move(info));
  }
  // The caller's user context goes along with the request, so the use case knows on whose behalf
  // it creates the dataset.
  auto r = uc_->CreateDatasetMerge(ds::RequestUserContext(c), req);
  if (!r) return rest_->ResponseError(c, r.error());
  Json out = r->Dataset;
  // Started as arrays, not as default values, so that a dataset without rights answers [] and not
  // null.
  Json users = Json::array(), groups = Json::array();
  for (const auto& u : r->Users) users.push_back(u);
  for (const auto& g : r->Groups) groups.push_back(g);
  // The rights sit beside the dataset's own keys, not under a nested object; the ordered JSON type
  // keeps them in the order they are added.
  out["users"] = std::move(users);
  out["groups"] = std::move(groups);
  c.json_ordered(200, out);
  // Audit parameters are texts, hence to_string: a dataset with id 7 gives {"id", "7"}. They are
  // built from the stored result and not from the request.
  std::vector<std::pair<std::string, std::string>> params{
      {"id", std::to_string(r->Dataset.Base.Id)}, {"name", r->Dataset.Name}, {"type", "merge"}};
  // Datasource may be unset, and then the record simply has no datasource_name entry.
  if (r->Dataset.Datasource) params.emplace_back("datasource_name", r->Dataset.Datasource->Name);
  ds::Audit(c, *after_, "DatasetCreate", std::move(params));
}

}  // namespace manager::api::http::client_api::dataset_merge
