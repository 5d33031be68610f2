// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/dataset/data-restrictions/data_restrictions.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::api::http::client_api::dataset::data_restrictions {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace uc = ::tools::user_context;
namespace usecase = ::manager::internal::use_cases::data_restrictions_use_case;
namespace helpers = ::manager::internal::helpers;
namespace models = ::manager::internal::models;
using rs::field;
using Json = nlohmann::ordered_json;

namespace {

// Shared by the mode in the path and the mode in the PATCH body, so both take the same four words.
// The list after oneof is split at spaces. An empty or unknown mode fails binding before the use
// case is called: /deny-all/rules answers 400 with an error under "restriction".
constexpr const char* kModes = "required,oneof=allow-all allow-select restrict-select restrict-all";

// Path values of the routes that name a mode but no rule. Both members start at values their own
// binding refuses (empty, 0), so a value that was never filled in cannot pass as valid.
struct RequestURI {
  std::string restriction;
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("Restriction", &RequestURI::restriction, {.uri = "restriction", .binding = kModes}),
                           field("ID", &RequestURI::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// Has its own type because the route carries a third path value, the rule's id. All three must
// bind before the use case is asked.
struct RequestGet {
  std::string restriction;
  std::uint64_t id = 0;
  std::uint64_t rule_id = 0;
  static auto fields() {
    return std::make_tuple(field("Restriction", &RequestGet::restriction, {.uri = "restriction", .binding = kModes}),
                           field("ID", &RequestGet::id, {.uri = "id", .binding = "required,gt=0"}),
                           field("RuleID", &RequestGet::rule_id, {.uri = "rule_id", .binding = "required,gt=0"}));
  }
};

// PATCH has no mode in its path. Binding RequestURI here would fail on the required restriction,
// so only the dataset id is read and the mode comes from the body.
struct RequestPatchURI {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestPatchURI::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// A query that leaves out the paging keys keeps the defaults, the first 30 rows. The bounds are
// inclusive: limit=1 and limit=250 pass, while limit=0 and limit=251 are answered with 400.
struct RequestListRules {
  std::string search;
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  static auto fields() {
    return std::make_tuple(field("Search", &RequestListRules::search, {.form = "search"}),
                           field("Offset", &RequestListRules::offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &RequestListRules::limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("OrderBy", &RequestListRules::order_by, {.form = "order_by"}),
                           field("OrderDirection", &RequestListRules::order_direction,
                                 {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

// Query of the two lists that show a mode's selection. With include_not_selected left false only
// selected members are listed; true adds the others, marked as not selected.
struct RequestListRestrictionMembers {
  bool include_not_selected = false;
  std::string search;
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::vector<std::uint64_t> exclude_ids;
  static auto fields() {
    using R = RequestListRestrictionMembers;
    return std::make_tuple(field("IncludeNotSelected", &R::include_not_selected, {.form = "include_not_selected"}),
                           field("Search", &R::search, {.form = "search"}),
                           field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("ExcludeIDs", &R::exclude_ids, {.form = "exclude_ids"}));
  }
};

// Query of the lists of members a rule may take. exclude_rule_id has no binding rule, so its
// default 0 is accepted and goes on to the use case as RuleID.
struct RequestListAvailableRulesMembers {
  std::uint64_t exclude_rule_id = 0;
  std::string search;
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::vector<std::uint64_t> exclude_ids;
  static auto fields() {
    using R = RequestListAvailableRulesMembers;
    return std::make_tuple(field("ExcludeRuleID", &R::exclude_rule_id, {.form = "exclude_rule_id"}),
                           field("Search", &R::search, {.form = "search"}),
                           field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("ExcludeIDs", &R::exclude_ids, {.form = "exclude_ids"}));
  }
};

struct RequestDeleteRules {
  // The optional keeps "no ids given" apart from a list of ids, and the two delete different
  // things: without ids every rule of the path's mode goes. omitempty lets the missing key
  // through, and dive checks each id, so ids=5&ids=0 is refused as a whole.
  std::optional<std::vector<std::uint64_t>> ids;
  static auto fields() {
    return std::make_tuple(field("IDs", &RequestDeleteRules::ids, {.form = "ids", .binding = "omitempty,dive,gt=0"}));
  }
};

// The mode is required even when only members change, because the selections belong to it. A list
// that is left out stays empty and changes nothing. One zero id in a list refuses the whole
// request.
struct RequestPatch {
  std::string data_access_restriction;
  std::vector<std::uint64_t> add_groups, remove_groups, add_users, remove_users;
  static auto fields() {
    using R = RequestPatch;
    return std::make_tuple(field("DataAccessRestriction", &R::data_access_restriction,
                                 {.json = "data_access_restriction", .binding = kModes}),
                           field("AddGroups", &R::add_groups, {.json = "add_groups", .binding = "dive,gt=0"}),
                           field("RemoveGroups", &R::remove_groups, {.json = "remove_groups", .binding = "dive,gt=0"}),
                           field("AddUsers", &R::add_users, {.json = "add_users", .binding = "dive,gt=0"}),
                           field("RemoveUsers", &R::remove_users, {.json = "remove_users", .binding = "dive,gt=0"}));
  }
};

// An id of 0, the default, saves a new rule; another id must name an existing rule of the path's
// mode. The mode is not part of the body, since SaveRule takes it from the path.
struct SaveRuleRequest {
  std::uint64_t id = 0;
  std::string name;
  // Kept as raw JSON so that binding accepts every shape here. SaveRule converts it afterwards and
  // answers a wrong shape with its own message.
  nlohmann::json filters;
  std::vector<std::uint64_t> groups, users;
  static auto fields() {
    using R = SaveRuleRequest;
    return std::make_tuple(
        field("ID", &R::id, {.json = "id"}), field("Name", &R::name, {.json = "name", .binding = "min=1,max=250"}),
        field("Filters", &R::filters, {.json = "filters"}), field("Groups", &R::groups, {.json = "groups"}),
        field("Users", &R::users, {.json = "users"}));
  }
};

// Joins the request's ctx with the caller's access info, which the use case needs for its rights
// checks. The handlers call this only once binding has succeeded, so malformed input is answered
// first.
uc::UserContext user_context(::tools::http::Context& c) {
  return uc::UserContext::New(c.ctx(), {uc::WithUserInfo(helpers::MustGetUserAccessInfo(c))});
}

// The list starts as an array, not as a null value, so an empty page is sent as "rows": []. total
// is passed in separately because the rows are only one page.
template <class Rows>
Json rows_answer(const Rows& rows, std::int64_t total) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r);
  return Json{{"rows", std::move(list)}, {"total", total}};
}

// Puts the path's mode and the query into one value for both the group list and the user list.
// Designated initializers must follow the order in which the target struct declares its members,
// so reordering that struct means reordering these lines.
usecase::ListAvailableMembersParams available_params(const RequestURI& uri, const RequestListAvailableRulesMembers& q) {
  return {.RuleID = q.exclude_rule_id,
          .DataAccessRestriction = uri.restriction,
          .Search = q.search,
          .Limit = q.limit,
          .Offset = q.offset,
          .ExcludeMembersIDs = q.exclude_ids};
}

::manager::internal::repository::dataset_repo::ListRestrictionMembersParams member_params(
    const RequestURI& uri, const RequestListRestrictionMembers& q) {
  // An empty exclude list becomes nullopt, so "exclude nothing" reaches the repository as an
  // absent value. The other branch spells out std::optional because the conditional needs a type
  // that nullopt also converts to.
  return {.DataAccessRestriction = uri.restriction,
          .IncludeNotSelected = q.include_not_selected,
          .Search = q.search,
          .Limit = q.limit,
          .Offset = q.offset,
          .ExcludeMemberIDs = q.exclude_ids.empty() ? std::nullopt : std::optional(q.exclude_ids)};
}

// A list route: the path's dataset and mode, the query's page, then {"rows", "total"} of what list answers.
template <class Query, class List>
void answer_page(rs::Service& rest, ::tools::http::Context& c, List list) {
  RequestURI uri;
  Query q;
  // The path is bound before the query, and the first failure ends the request. A call with a bad
  // mode and a bad limit therefore reports only the mode.
  if (auto st = rest.BindUri(c, uri); !st) return rest.ResponseError(c, st.error());
  if (auto st = rest.Bind(c, q, rs::BindKind::Query); !st) return rest.ResponseError(c, st.error());
  // list is called here, before this function returns, so the callers' lambdas may capture this.
  // Its result must hold an object with rows and total, or an error to answer with.
  auto r = list(user_context(c), uri, q);
  if (!r) return rest.ResponseError(c, r.error());
  c.json_ordered(200, rows_answer(r->rows, r->total));
}

}  // namespace

// Both pointers are checked once here, which is why the methods use rest_ and uc_ without testing
// them.
Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<usecase::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::GetRule(::tools::http::Context& c) const {
  RequestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // The dataset id goes along with the rule id, so a rule of another dataset is answered with 404,
  // not shown.
  auto r = uc_->GetRule(user_context(c), uri.id, uri.rule_id);
  if (!r) return rest_->ResponseError(c, r.error());
  // The rule's own fields become the top level of the answer, and groups and users are added
  // beside them. Both lists start as arrays, so a rule without members shows [] and not null.
  Json body = r->Rule;
  Json groups = Json::array(), users = Json::array();
  for (const auto& g : r->Groups) groups.push_back(g);
  for (const auto& u : r->Users) users.push_back(u);
  body["groups"] = std::move(groups);
  body["users"] = std::move(users);
  c.json_ordered(200, body);
}

void Handler::ListRules(::tools::http::Context& c) const {
  answer_page<RequestListRules>(
      *rest_, c, [this](const uc::UserContext& ctx, const RequestURI& uri, const RequestListRules& q) {
        // The braces build the parameter type that the use case's ListRules declares. The mode
        // travels inside it, next to the page, while the dataset id is an argument of its own.
        return uc_->ListRules(
            ctx, uri.id,
            {.DataAccessRestriction = uri.restriction, .Search = q.search, .Limit = q.limit, .Offset = q.offset});
      });
}

void Handler::ListAvailableRuleGroups(::tools::http::Context& c) const {
  answer_page<RequestListAvailableRulesMembers>(
      *rest_, c, [this](const uc::UserContext& ctx, const RequestURI& uri, const RequestListAvailableRulesMembers& q) {
        return uc_->ListAvailableRuleGroups(ctx, uri.id, available_params(uri, q));
      });
}

void Handler::ListAvailableRuleUsers(::tools::http::Context& c) const {
  answer_page<RequestListAvailableRulesMembers>(
      *rest_, c, [this](const uc::UserContext& ctx, const RequestURI& uri, const RequestListAvailableRulesMembers& q) {
        return uc_->ListAvailableRuleUsers(ctx, uri.id, available_params(uri, q));
      });
}

void Handler::ListRestrictionGroups(::tools::http::Context& c) const {
  answer_page<RequestListRestrictionMembers>(
      *rest_, c, [this](const uc::UserContext& ctx, const RequestURI& uri, const RequestListRestrictionMembers& q) {
        // Lists the mode's selection itself, so it uses member_params; the groups a rule may take
        // come from available_params.
        return uc_->ListGroups(ctx, uri.id, member_params(uri, q));
      });
}

void Handler::ListRestrictionUsers(::tools::http::Context& c) const {
  answer_page<RequestListRestrictionMembers>(
      *rest_, c, [this](const uc::UserContext& ctx, const RequestURI& uri, const RequestListRestrictionMembers& q) {
        return uc_->ListUsers(ctx, uri.id, member_params(uri, q));
      });
}

void Handler::Patch(::tools::http::Context& c) const {
  RequestPatchURI uri;
  RequestPatch body;
  // Path and body are both bound before the use case is called, so a bad request changes nothing.
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // The mode and all four lists go in one call, so that they succeed or fail together. Splitting
  // it would let a failed removal leave the new mode or the added members behind.
  auto st = uc_->PatchDatasetRestrictions(user_context(c), uri.id,
                                          {.Restriction = body.data_access_restriction,
                                           .AddDataRestrictionGroups = body.add_groups,
                                           .RemoveDataRestrictionGroups = body.remove_groups,
                                           .AddDataRestrictionUsers = body.add_users,
                                           .RemoveDataRestrictionUsers = body.remove_users});
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(204);
}

void Handler::SaveRule(::tools::http::Context& c) const {
  RequestURI uri;
  SaveRuleRequest body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // Filters stay empty here and are filled from the raw JSON below; the other values are copied
  // from the bound request.
  usecase::SaveRestrictionRule rule{.ID = body.id,
                                    .Name = body.name,
                                    .Filters = {},
                                    .Groups = body.groups,
                                    .Users = body.users,
                                    .DataAccessRestriction = uri.restriction};
  // The conversion throws when the JSON has the wrong types, for example a string where a list is
  // expected. Catching it here answers 400 with a fixed message and the converter's text as the
  // cause. The half-built rule is dropped, as SaveRule has not been called yet.
  try {
    models::from_json(body.filters, rule.Filters);
  } catch (const std::exception& e) {
    return rest_->ResponseError(
        c, se::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())).error());
  }
  auto r = uc_->SaveRule(user_context(c), uri.id, rule);
  if (!r) return rest_->ResponseError(c, r.error());
  // No body is sent, so a client that needs the id of a new rule has to read the list.
  c.status(204);
}

void Handler::DeleteRules(::tools::http::Context& c) const {
  RequestURI uri;
  RequestDeleteRules q;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // ids is passed on still optional, since the use case tells an absent list from a given one. The
  // mode counts only when ids is absent; given ids are matched within the dataset whatever the
  // mode.
  auto st = uc_->DeleteRules(user_context(c), uri.id, uri.restriction, q.ids);
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(204);
}

}  // namespace manager::api::http::client_api::dataset::data_restrictions
