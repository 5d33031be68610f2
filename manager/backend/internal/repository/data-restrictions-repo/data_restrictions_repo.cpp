/*
 * Reads and writes the data restriction rules of datasets and the links from rules to groups and
 * users. Group and user variants of a link operation share one private template or helper, which
 * takes its table, column and label from kGroups or kUsers. SQL text is put together from
 * constants and parameter marks, while ids, modes, names and searches travel as parameters whose
 * order must follow the marks. A rule has to be saved before its links are added, because they
 * carry its id. Failures are wrapped with the name of the operation that met them.
 */
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::data_restrictions_repo {

namespace se = ::tools::server_errors;
using ::tools::db::id_marks;
using ::tools::db::id_values;
using ::tools::db::Params;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

// Turns a clash on the unique rule name into a validation error for the field "name", with the
// database error kept as its source. Any other error, including one that does not come from the
// database, is returned unchanged, so callers can pass each failure through here before wrapping
// it.
Error CheckConstraint(const Error& e) {
  const auto* dbe = e.find<::tools::db::DbError>();
  if (!dbe || dbe->constraint != "uk_data_restriction_rule_name") return e;
  auto v = se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}}, e);
  v.Message = "duplicate name";
  return v.error();
}

// Builds a "contains" pattern in which no character of the search acts as a wildcard, by putting a
// backslash, the default escape of ILIKE in Postgres, before each character. For example, 5%
// becomes %\5\%%. An empty search gives %%, which matches any text that is not NULL.
std::string LiteralPattern(const std::string& search) {
  std::string out = "%";
  for (std::size_t i = 0; i < search.size();) {
    const auto c = static_cast<unsigned char>(search[i]);
    // Takes the length of a UTF-8 character from its first byte, so that the backslash is not put
    // between the bytes of one character, which would make the text invalid. For é, bytes C3 A9,
    // C3 >> 5 is 6 and n is 2. A byte that cannot start a character counts as one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A character cut off at the end takes just the bytes that are left, so i ends exactly at the
    // size of the search.
    if (i + n > search.size()) n = search.size() - i;
    out += '\\';
    out.append(search, i, n);
    i += n;
  }
  return out + "%";
}

namespace {

// Parameters carry signed 64-bit integers, while the models keep ids unsigned.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// These select lists fix the aliases of the queries that use them: r for the rule table here, m
// for the group or user table in the two lists below. A query with other aliases fails in the
// database.
constexpr const char* kRuleColumns =
    "r.id, r.create_date, r.update_date, r.name, r.dataset_id, r.filters, r.data_access_restriction";
constexpr const char* kGroupColumns = "m.id, m.create_date, m.update_date, m.name, m.comment, m.owner_id";
constexpr const char* kUserColumns =
    "m.id, m.create_date, m.update_date, m.auth_method, m.username, m.first_name, m.middle_name, m.last_name,"
    " m.email, m.comment, m.image_path, m.role_id, m.super_user, m.is_deleted";

// Reads a rule from a row of the rule table or of its view; the view's extra counters are read
// separately by ListViewRules. Filters are parsed by hand, and an absent or NULL column leaves
// them as constructed.
Result<DataRestrictionRule> scan_rule(const Row& row) {
  DataRestrictionRule r;
  KV_CHECK(::db_connector::scan_row(row, r));  // every column but filters, whose JSON key differs
  if (const Value* f = row.find("filters"); f && !f->is_null()) KV_CHECK(r.Filters.from_db(*f));
  return r;
}

// The first row that cannot be read ends the scan with its error; no partial list is returned.
Result<std::vector<DataRestrictionRule>> scan_rules(const ::tools::db::QueryResult& rs) {
  std::vector<DataRestrictionRule> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan_rule(row)));
  return out;
}

// The filters column: the conditions' JSON, or the text null for a rule without any.
Result<Value> filters_value(const models::FilterDatasetFilters& f) {
  // This is the JSON word null and not SQL NULL, so scan_rule later finds a value and hands it to
  // from_db.
  if (f.Items.empty()) return Value::bytes("null");
  return f.to_db();
}

// The two membership tables.
struct Members {
  // table and member are put straight into SQL text, so they have to stay constant identifiers.
  // kind appears in error texts alone.
  const char* table;   // data_restriction_rule_group
  const char* member;  // group_id
  const char* kind;    // Groups
};
constexpr Members kGroups{"data_restriction_rule_group", "group_id", "Groups"};
constexpr Members kUsers{"data_restriction_rule_user", "user_id", "Users"};

// The common form of a group link and a user link. The member_row overloads convert both record
// types to it, which lets add_members and already_exists be written once.
struct MemberRow {
  std::uint64_t rule = 0, member = 0;
  std::optional<std::uint64_t> dataset;
  std::string mode;
};
// The values follow the field order rule, member, dataset, mode. Rule and member have the same
// type, so swapping them would still compile.
MemberRow member_row(const DataRestrictionRuleGroup& g) {
  return {g.DataRestrictionRuleId, g.GroupId, g.DatasetId, g.DataAccessRestriction};
}
MemberRow member_row(const DataRestrictionRuleUser& u) {
  return {u.DataRestrictionRuleId, u.UserId, u.DatasetId, u.DataAccessRestriction};
}

// Keeps no rules or results between calls; each method goes to the database.
class repo final : public Repository {
 public:
  // NotNil checks the extractor at construction, before a query could need it.
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Status AddRuleGroups(const Ctx& ctx, const std::vector<DataRestrictionRuleGroup>& rows) override {
    return add_members(ctx, kGroups, rows);
  }
  Status AddRuleUsers(const Ctx& ctx, const std::vector<DataRestrictionRuleUser>& rows) override {
    return add_members(ctx, kUsers, rows);
  }

  Result<std::vector<std::uint64_t>> AlreadyExistsGroups(const Ctx& ctx,
                                                         const std::vector<DataRestrictionRuleGroup>& rows) override {
    return already_exists(ctx, kGroups, rows);
  }
  Result<std::vector<std::uint64_t>> AlreadyExistsUsers(const Ctx& ctx,
                                                        const std::vector<DataRestrictionRuleUser>& rows) override {
    return already_exists(ctx, kUsers, rows);
  }

  // Deletes the dataset's rules of one mode and leaves those of other modes. Finding nothing to
  // delete is a success.
  Status DeleteAllInDataset(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode) override {
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "DELETE FROM data_restriction_rule WHERE dataset_id = ? AND data_access_restriction = ?",
        {id_value(dataset_id), mode});
    if (!r) return fail_wrap(r.error(), "data_restrictions_repo dataRestRepo DeleteAllInDataset Delete failed");
    return {};
  }

  // Uses just the ids of the given rules, so their other fields may be out of date. The early
  // return is needed because IN () is not valid SQL.
  Status DeleteRules(const Ctx& ctx, const std::vector<DataRestrictionRule>& rules) override {
    if (rules.empty()) return {};
    std::vector<std::uint64_t> ids;
    for (const auto& r : rules) ids.push_back(r.Base.Id);
    Params p;
    // id_marks adds the ids to p and returns the matching marks for the IN list, so it has to run
    // before p is passed on.
    const std::string in = id_marks(ids, p);
    auto r = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM data_restriction_rule WHERE id IN (" + in + ")", p);
    if (!r) return fail_wrap(r.error(), "data_restrictions_repo dataRestRepo DeleteRules Delete failed");
    return {};
  }

  // The dataset and the mode are checked on the rule, the group on the link. The join gives one
  // row per matching link, so a rule linked to groups 1 and 2 comes back twice when both are asked
  // for. The rows have no fixed order.
  Result<std::vector<DataRestrictionRule>> GetByGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                       const std::string& mode,
                                                       const std::vector<std::uint64_t>& group_ids) override {
    if (group_ids.empty()) return std::vector<DataRestrictionRule>{};
    // The dataset and the mode go in first because their marks stand before the IN list in the
    // text.
    Params p{id_value(dataset_id), mode};
    const std::string in = id_marks(group_ids, p);
    return rules(
        ctx,
        fmt::format("SELECT {} FROM data_restriction_rule r JOIN data_restriction_rule_group m"
                    " ON m.data_restriction_rule_id = r.id WHERE r.dataset_id = ? AND r.data_access_restriction = ?"
                    " AND m.group_id IN ({})",
                    kRuleColumns, in),
        p, "data_restrictions_repo dataRestRepo GetByGroups Find failed");
  }

  // Ids without a rule are simply absent from the result, and a repeated id gives its rule once.
  // The order of ids is not kept, so callers should match by id and not by position.
  Result<std::vector<DataRestrictionRule>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return std::vector<DataRestrictionRule>{};
    Params p;
    const std::string in = id_marks(ids, p);
    return rules(ctx, fmt::format("SELECT {} FROM data_restriction_rule r WHERE r.id IN ({})", kRuleColumns, in), p,
                 "data_restrictions_repo dataRestRepo GetByIDs Find failed");
  }

  // Finds rules linked to the user directly. Rules that reach the user through a group are not
  // looked up here; GetByGroups finds those from the group ids.
  Result<std::vector<DataRestrictionRule>> GetByUser(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                                                     std::uint64_t user_id) override {
    return rules(
        ctx,
        fmt::format("SELECT {} FROM data_restriction_rule r JOIN data_restriction_rule_user m"
                    " ON m.data_restriction_rule_id = r.id WHERE r.dataset_id = ? AND r.data_access_restriction = ?"
                    " AND m.user_id = ?",
                    kRuleColumns),
        {id_value(dataset_id), mode, id_value(user_id)}, "data_restrictions_repo dataRestRepo GetByUser Find failed");
  }

  // Runs three queries: the rule, then its groups, then its users. The rule comes first so that an
  // unknown id ends in a 404 instead of an answer with empty lists. A rule without links is valid
  // and gives empty Groups and Users.
  Result<ResponseGetWithRelations> GetWithRelations(const Ctx& ctx, std::uint64_t rule_id) override {
    auto h = ex_->ExtractDB(ctx);
    auto found = rules(ctx, fmt::format("SELECT {} FROM data_restriction_rule r WHERE r.id = ?", kRuleColumns),
                       {id_value(rule_id)}, "data_restrictions_repo dataRestRepo GetWithRelations First failed");
    if (!found) return std::unexpected(found.error());
    // rules() treats no rows as an empty list and not as a failure, so the not-found error has to
    // be made here.
    if (found->empty()) {
      return fail_wrap(se::NotFound("data restriction rule not found").error(),
                       "data_restrictions_repo dataRestRepo GetWithRelations First failed");
    }
    ResponseGetWithRelations out;
    out.Rule = std::move(found->front());
    // The link table is called x because kGroupColumns needs m for the group itself. The name
    // "group" is quoted, being a reserved word in SQL.
    auto groups =
        h.query(ctx,
                fmt::format("SELECT {} FROM \"group\" m JOIN data_restriction_rule_group x ON x.group_id = m.id"
                            " WHERE x.data_restriction_rule_id = ?",
                            kGroupColumns),
                {id_value(rule_id)});
    if (!groups)
      return fail_wrap(CheckConstraint(groups.error()),
                       "data_restrictions_repo dataRestRepo GetWithRelations Groups failed");
    for (const auto& row : groups->rows) {
      auto g = ::db_connector::scan_row<models::Group>(row);
      if (!g) return fail_wrap(g.error(), "data_restrictions_repo dataRestRepo GetWithRelations Groups failed");
      out.Groups.push_back(std::move(*g));
    }
    // Users are read through view_alive_user, so a linked user whom the view leaves out is missing
    // from the result even though the link row exists.
    auto users =
        h.query(ctx,
                fmt::format("SELECT {} FROM view_alive_user m JOIN data_restriction_rule_user x ON x.user_id = m.id"
                            " WHERE x.data_restriction_rule_id = ?",
                            kUserColumns),
                {id_value(rule_id)});
    if (!users)
      return fail_wrap(CheckConstraint(users.error()),
                       "data_restrictions_repo dataRestRepo GetWithRelations Users failed");
    for (const auto& row : users->rows) {
      auto u = ::db_connector::scan_row<models::Users>(row);
      if (!u) return fail_wrap(u.error(), "data_restrictions_repo dataRestRepo GetWithRelations Users failed");
      out.Users.push_back(std::move(*u));
    }
    return out;
  }

  Result<Page<models::Group>> ListAvailableGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                  const ListAvailableMembersParams& p) override {
    Page<models::Group> page;
    // available() writes the total through the reference and hands over the rows one by one. The
    // page is returned after it succeeds, so a caller does not see a half-filled one.
    auto st = available(ctx, "\"group\"", "data_restriction_group", kGroups, kGroupColumns, "m.name ASC", dataset_id, p,
                        page.total, [&](const Row& row) -> Status {
                          // KV_TRY leaves the lambda with the scan error, which is why the lambda
                          // states Status as its return type; available() then stops and wraps
                          // that error.
                          page.rows.push_back(KV_TRY(::db_connector::scan_row<models::Group>(row)));
                          return {};
                        });
    if (!st) return std::unexpected(st.error());
    return page;
  }

  Result<Page<models::Users>> ListAvailableUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                 const ListAvailableMembersParams& p) override {
    Page<models::Users> page;
    // Differs from the group list in its source, a view instead of a table, and in sorting by last
    // name.
    auto st = available(ctx, "view_alive_user", "data_restriction_user", kUsers, kUserColumns, "m.last_name ASC",
                        dataset_id, p, page.total, [&](const Row& row) -> Status {
                          page.rows.push_back(KV_TRY(::db_connector::scan_row<models::Users>(row)));
                          return {};
                        });
    if (!st) return std::unexpected(st.error());
    return page;
  }

  // Builds one filtered query and uses it twice, for the total and for the page, so both always
  // have the same conditions. The total therefore counts the rules that match the search, not just
  // those on the page.
  Result<Page<ViewDataRestrictionRule>> ListViewRules(const Ctx& ctx, std::uint64_t dataset_id,
                                                      const ListRulesParams& p) override {
    auto query = ::db_connector::Query("view_data_restriction_rule")
                     .where("dataset_id = ?", {id_value(dataset_id)})
                     .where("data_access_restriction = ?", {p.DataAccessRestriction});
    std::string order = "name ASC";
    if (!p.Search.empty()) {
      // Searches the rule name together with the search texts of its groups, of the users in those
      // groups and of its direct users. COALESCE is needed because joining text with NULL gives
      // NULL and would hide the rule. The joins multiply rows: two groups of three users and two
      // direct users make 12. Testing the id with IN still keeps the rule once, so the total stays
      // right.
      query = query.where(
          "id IN (SELECT r.id FROM data_restriction_rule r"
          " LEFT JOIN data_restriction_rule_group rg ON rg.data_restriction_rule_id = r.id"
          " LEFT JOIN \"group\" g ON g.id = rg.group_id"
          " LEFT JOIN group_users gu ON gu.group_id = g.id"
          " LEFT JOIN view_alive_user gvu ON gvu.id = gu.users_id"
          " LEFT JOIN data_restriction_rule_user ru ON ru.data_restriction_rule_id = r.id"
          " LEFT JOIN view_alive_user vu ON vu.id = ru.user_id"
          " WHERE r.dataset_id = ? AND COALESCE(r.name, '') || COALESCE(g.search, '') || COALESCE(gvu.search, '')"
          " || COALESCE(vu.search, '') ILIKE ?)",
          {id_value(dataset_id), LiteralPattern(p.Search)});
      // During a search, rules without users go after those with users; inside both parts the
      // order is by name.
      order = "CASE WHEN users_count = 0 THEN 1 ELSE 0 end, name ASC";
    }
    auto h = ex_->ExtractDB(ctx);
    // The count is made before the order and limits are added, so paging does not change it.
    auto counting = query.to_count_sql(::tools::db::Dialect::Postgres);
    auto counted = h.query_row(ctx, counting.text, counting.params);
    if (!counted) return fail_wrap(counted.error(), "data_restrictions_repo dataRestRepo ListViewRules Count failed");
    Page<ViewDataRestrictionRule> page;
    auto total = counted->get<std::int64_t>("count");
    if (!total) return fail_wrap(total.error(), "data_restrictions_repo dataRestRepo ListViewRules Count failed");
    page.total = *total;
    // The id as last sort key gives rules with equal names a fixed order. Without it they could
    // change places between two requests and be repeated or missed across pages.
    auto sql = query
                   .select(
                       "id, create_date, update_date, name, dataset_id, filters, data_access_restriction,"
                       " users_count, groups_count")
                   .order(order)
                   .order("id")
                   .limit(p.Limit)
                   .offset(p.Offset)
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), "data_restrictions_repo dataRestRepo ListViewRules Find failed");
    for (const auto& row : rs->rows) {
      ViewDataRestrictionRule v;
      auto rule = scan_rule(row);
      // The counters are read as optional, so a NULL from the view becomes 0 below, while a value
      // of the wrong type is still an error.
      auto users = row.get_opt<std::int64_t>("users_count");
      auto groups = row.get_opt<std::int64_t>("groups_count");
      if (!rule || !users || !groups) {
        return fail_wrap(!rule    ? rule.error()
                         : !users ? users.error()
                                  : groups.error(),
                         "data_restrictions_repo dataRestRepo ListViewRules Find failed");
      }
      v.Rule = std::move(*rule);
      v.UsersCount = users->value_or(0);
      v.GroupsCount = groups->value_or(0);
      page.rows.push_back(std::move(v));
    }
    return page;
  }

  Status RemoveRuleGroups(const Ctx& ctx, std::uint64_t rule_id, std::uint64_t dataset_id,
                          const std::string& mode) override {
    return remove_of_rule(ctx, kGroups, rule_id, dataset_id, mode);
  }
  Status RemoveRuleUsers(const Ctx& ctx, std::uint64_t rule_id, std::uint64_t dataset_id,
                         const std::string& mode) override {
    return remove_of_rule(ctx, kUsers, rule_id, dataset_id, mode);
  }
  // Takes the groups out of all rules of the dataset and mode, while RemoveRuleGroups empties a
  // single rule.
  Status RemoveRuleGroupsByGroupsIDs(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                                     const std::vector<std::uint64_t>& ids) override {
    return remove_members(ctx, kGroups, dataset_id, mode, ids, "RemoveRuleGroupsByGroupsIDs");
  }
  Status RemoveRuleUsersByUsersIDs(const Ctx& ctx, std::uint64_t dataset_id, const std::string& mode,
                                   const std::vector<std::uint64_t>& ids) override {
    return remove_members(ctx, kUsers, dataset_id, mode, ids, "RemoveRuleUsersByUsersIDs");
  }

  // Inserts a rule with id 0 and updates one with an id. Either way, the values the database set
  // are read back into the caller's rule. The update writes name, dataset, filters and mode
  // together, so a caller who wants to change one of them must pass the stored values of the
  // others.
  Status SaveRule(const Ctx& ctx, DataRestrictionRule& rule) override {
    // The filters are converted first, so a rule that cannot be written as JSON fails before any
    // statement runs.
    auto filters = filters_value(rule.Filters);
    if (!filters) return fail_wrap(filters.error(), "data_restrictions_repo dataRestRepo SaveRule Save failed");
    // A rule without a dataset is stored with SQL NULL and not with 0, which would be read as an
    // id.
    const Value dataset = rule.DatasetId ? id_value(*rule.DatasetId) : Value(nullptr);
    auto h = ex_->ExtractDB(ctx);
    if (rule.Base.Id == 0) {
      auto row = h.query_row(ctx,
                             "INSERT INTO data_restriction_rule (create_date, update_date, name, dataset_id, filters, "
                             "data_access_restriction)"
                             " VALUES (now(), now(), ?, ?, ?, ?) RETURNING id, create_date, update_date",
                             {rule.Name, dataset, *filters, rule.DataAccessRestriction});
      if (!row)
        return fail_wrap(CheckConstraint(row.error()), "data_restrictions_repo dataRestRepo SaveRule Create failed");
      // Takes over the new id and both dates. After this the rule counts as stored, and saving it
      // again takes the update branch.
      if (auto st = rule.Base.scan_base(*row); !st) {
        return fail_wrap(st.error(), "data_restrictions_repo dataRestRepo SaveRule Create failed");
      }
      return {};
    }
    // create_date is not set, just returned, so the rule ends up with the original creation time
    // and the new update time.
    auto row =
        h.query_row(ctx,
                    "UPDATE data_restriction_rule SET update_date = now(), name = ?, dataset_id = ?, filters = ?,"
                    " data_access_restriction = ? WHERE id = ? RETURNING create_date, update_date",
                    {rule.Name, dataset, *filters, rule.DataAccessRestriction, id_value(rule.Base.Id)});
    if (!row)
      return fail_wrap(CheckConstraint(row.error()), "data_restrictions_repo dataRestRepo SaveRule Save failed");
    if (auto st = rule.Base.scan_base(*row); !st)
      return fail_wrap(st.error(), "data_restrictions_repo dataRestRepo SaveRule Save failed");
    return {};
  }

  // Looks up the name of each requested column of the dataset and whether its values are stored,
  // sorted by column id. Ids that do not belong to the dataset are left out without an error, so a
  // caller finds them by comparing the result with the request.
  Result<std::vector<RuleColumn>> RuleColumns(const Ctx& ctx, std::uint64_t dataset_id,
                                              const std::vector<std::uint64_t>& ids) override {
    constexpr const char* context = "data_restrictions_repo dataRestRepo RuleColumns Find failed";
    if (ids.empty()) return std::vector<RuleColumn>{};
    Params p{id_value(dataset_id)};
    const std::string in = id_marks(ids, p);
    // A column is stored when it has a path and is either not calculated or calculated with its
    // result saved. With path col_1 and no calculate record, stored is true; with a record whose
    // save_result is false or NULL it is false; with an empty or NULL path it is false in both
    // cases.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT c.id, COALESCE(c.name, '') AS name, (COALESCE(c.path, '') <> '' AND"
                    " (cc.id IS NULL OR COALESCE(cc.save_result, false))) AS stored"
                    " FROM \"column\" c JOIN dataset_column_ref r ON r.column_id = c.id"
                    " LEFT JOIN calculate_column cc ON cc.id = c.calculate_id"
                    " WHERE r.dataset_id = ? AND c.id IN ({}) ORDER BY c.id",
                    in),
        p);
    if (!rs) return fail_wrap(rs.error(), context);
    std::vector<RuleColumn> out;
    for (const auto& row : rs->rows) {
      auto id = row.get<std::int64_t>("id");
      auto name = row.get<std::string>("name");
      auto stored = row.get<bool>("stored");
      if (!id) return fail_wrap(id.error(), context);
      if (!name) return fail_wrap(name.error(), context);
      if (!stored) return fail_wrap(stored.error(), context);
      out.push_back({.Id = static_cast<std::uint64_t>(*id), .Name = std::move(*name), .Stored = *stored});
    }
    return out;
  }

 private:
  // Runs a select made with kRuleColumns and scans its rows. The context is the caller's error
  // text, used for a failed query and a failed scan alike. No rows give an empty list.
  Result<std::vector<DataRestrictionRule>> rules(const Ctx& ctx, const std::string& sql, const Params& p,
                                                 const char* context) {
    auto rs = ex_->ExtractDB(ctx).query(ctx, sql, p);
    if (!rs) return fail_wrap(rs.error(), context);
    auto out = scan_rules(*rs);
    if (!out) return fail_wrap(out.error(), context);
    return out;
  }

  // Inserts all links in one statement, so a single refused row means that none of them is added.
  // An empty list returns early because VALUES needs at least one row.
  template <class R>
  Status add_members(const Ctx& ctx, const Members& m, const std::vector<R>& rows) {
    if (rows.empty()) return {};
    std::string sql =
        fmt::format("INSERT INTO {} (data_restriction_rule_id, {}, dataset_id, data_access_restriction) VALUES ",
                    m.table, m.member);
    Params p;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto r = member_row(rows[i]);
      // Two rows give "(?, ?, ?, ?), (?, ?, ?, ?)" and eight parameters.
      sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      // Must keep the column order of the INSERT above: rule, member, dataset, mode.
      p.insert(p.end(),
               {id_value(r.rule), id_value(r.member), r.dataset ? id_value(*r.dataset) : Value(nullptr), r.mode});
    }
    if (auto r = ex_->ExtractDB(ctx).exec(ctx, sql, p); !r) {
      return fail_wrap(CheckConstraint(r.error()),
                       fmt::format("data_restrictions_repo dataRestRepo AddRule{} Create failed", m.kind));
    }
    return {};
  }

  // Returns the members of the given rows that are already linked in the same dataset and mode.
  // The rule id of the rows is not compared: if group 7 is linked to rule 3, asking about group 7
  // for rule 5 returns 7. Links of the rule being edited count as well, and a member found in
  // several link rows is returned as many times.
  template <class R>
  Result<std::vector<std::uint64_t>> already_exists(const Ctx& ctx, const Members& m, const std::vector<R>& rows) {
    std::vector<std::uint64_t> out;
    if (rows.empty()) return out;
    std::string cond;
    Params p;
    for (const auto& row : rows) {
      const auto r = member_row(row);
      cond += cond.empty() ? "" : " OR ";
      cond += fmt::format("({} = ? AND dataset_id = ? AND data_access_restriction = ?)", m.member);
      // A row without a dataset is compared with NULL, which SQL does not treat as equal to
      // anything, so it adds no match.
      p.insert(p.end(), {id_value(r.member), r.dataset ? id_value(*r.dataset) : Value(nullptr), r.mode});
    }
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {0} AS member FROM {1} WHERE {2}", m.member, m.table, cond), p);
    const auto context = fmt::format("data_restrictions_repo dataRestRepo AlreadyExists{} Find failed", m.kind);
    if (!rs) return fail_wrap(rs.error(), context);
    for (const auto& row : rs->rows) {
      auto id = row.get<std::int64_t>("member");
      if (!id) return fail_wrap(id.error(), context);
      out.push_back(static_cast<std::uint64_t>(*id));
    }
    return out;
  }

  // Removes the links of one rule. Dataset and mode are compared on the link row itself, so they
  // must equal the values the links were added with. The rule stays, and a rule without links is a
  // success.
  Status remove_of_rule(const Ctx& ctx, const Members& m, std::uint64_t rule_id, std::uint64_t dataset_id,
                        const std::string& mode) {
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        fmt::format(
            "DELETE FROM {} WHERE data_restriction_rule_id = ? AND dataset_id = ? AND data_access_restriction = ?",
            m.table),
        {id_value(rule_id), id_value(dataset_id), mode});
    if (!r)
      return fail_wrap(r.error(),
                       fmt::format("data_restrictions_repo dataRestRepo RemoveRule{} Delete failed", m.kind));
    return {};
  }

  // Removes the given members from whichever rules of the dataset and mode they are linked to;
  // other members of those rules stay. op names the public method in the error, since the helper
  // serves two of them.
  Status remove_members(const Ctx& ctx, const Members& m, std::uint64_t dataset_id, const std::string& mode,
                        const std::vector<std::uint64_t>& ids, const char* op) {
    if (ids.empty()) return {};
    Params p{id_value(dataset_id), mode};
    const std::string in = id_marks(ids, p);
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        fmt::format("DELETE FROM {} WHERE dataset_id = ? AND data_access_restriction = ? AND {} IN ({})", m.table,
                    m.member, in),
        p);
    if (!r) return fail_wrap(r.error(), fmt::format("data_restrictions_repo dataRestRepo {} Delete failed", op));
    return {};
  }

  // Lists the groups or users that can still be added to a rule, with the total of all matches.
  // members is the table or view to list, selection the table of members chosen for the dataset,
  // and m the rule links to check against. The conditions are collected in one query, which is
  // counted first and then read page by page; each row goes to add_row.
  Status available(const Ctx& ctx, const char* members, const char* selection, const Members& m, const char* columns,
                   const char* order, std::uint64_t dataset_id, const ListAvailableMembersParams& p,
                   std::int64_t& total, const std::function<Status(const Row&)>& add_row) {
    const std::string op = fmt::format("ListAvailable{}", m.kind);
    // Without the members not selected, the dataset's selection of the mode is joined on; the join's values
    // precede the conditions' in the text, so they go first in every statement's parameters.
    std::string from = fmt::format("{} m", members);
    Params join_params;
    if (!p.IncludeNotSelected) {
      from += fmt::format(" JOIN {} sel ON sel.{} = m.id AND sel.dataset_id = ? AND sel.data_access_restriction = ?",
                          selection, m.member);
      join_params = {id_value(dataset_id), p.DataAccessRestriction};
    }
    // Members of the mode's other rules are never offered.
    auto q = ::db_connector::Query(std::move(from))
                 .where(fmt::format("m.id NOT IN (SELECT x.{0} FROM {1} x JOIN data_restriction_rule r"
                                    " ON r.id = x.data_restriction_rule_id WHERE r.dataset_id = ?"
                                    " AND r.data_access_restriction = ? AND r.id <> ?)",
                                    m.member, m.table),
                        {id_value(dataset_id), p.DataAccessRestriction, id_value(p.ExcludeRuleID)});
    // Tests the same selection rows as the join above. If unselected members are not included and
    // selected ones are excluded, the two conditions rule each other out and the list is empty.
    if (p.ExcludeSelected) {
      q = q.where(fmt::format("NOT EXISTS (SELECT 1 FROM {0} s WHERE s.{1} = m.id AND s.dataset_id = ?"
                              " AND s.data_access_restriction = ?)",
                              selection, m.member),
                  {id_value(dataset_id), p.DataAccessRestriction});
    }
    // The single mark stands for the whole id list, which id_values supplies as one parameter. An
    // empty list adds no condition.
    if (!p.ExcludeMemberIDs.empty()) q = q.where("m.id NOT IN (?)", {id_values(p.ExcludeMemberIDs)});
    // The search is lowered here because the column is lowered in the condition. The ESCAPE clause
    // names the backslash as the sign that makes a wildcard literal. An empty pattern adds no
    // condition, so members without a search text stay listed.
    const std::string pattern = ::db_connector::to_lower(::db_connector::escape_like(p.Search));
    if (!pattern.empty()) q = q.where("LOWER(m.search) LIKE ? ESCAPE '\\'", {"%" + pattern + "%"});
    // Puts the join's values before those of the conditions. For dataset 1, mode M and rule 5 the
    // join brings 1, M and the first condition 1, M, 5, so the statement starts with 1, M, 1, M,
    // 5. Both statements need this, as both contain the join.
    auto joined = [&](::db_connector::Sql sql) {
      sql.params.insert(sql.params.begin(), join_params.begin(), join_params.end());
      return sql;
    };
    auto h = ex_->ExtractDB(ctx);
    const auto count_sql = joined(q.to_count_sql(::tools::db::Dialect::Postgres));
    auto counted = h.query_row(ctx, count_sql.text, count_sql.params);
    if (!counted)
      return fail_wrap(counted.error(), fmt::format("data_restrictions_repo dataRestRepo {} Count failed", op));
    auto n = counted->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), fmt::format("data_restrictions_repo dataRestRepo {} Count failed", op));
    // Set before the page is read, so a page beyond the last row still reports the full total.
    total = *n;
    // The member id breaks ties between equal names, which keeps the pages from overlapping.
    const auto page_sql = joined(q.select(columns).order(order).order("m.id").limit(p.Limit).offset(p.Offset).to_sql(
        ::tools::db::Dialect::Postgres));
    auto rs = h.query(ctx, page_sql.text, page_sql.params);
    if (!rs) return fail_wrap(rs.error(), fmt::format("data_restrictions_repo dataRestRepo {} Find failed", op));
    for (const auto& row : rs->rows) {
      // The first row that cannot be converted ends the listing with an error.
      if (auto st = add_row(row); !st)
        return fail_wrap(st.error(), fmt::format("data_restrictions_repo dataRestRepo {} Find failed", op));
    }
    return {};
  }

  // Kept in place of a database handle, because the handle depends on the context and is asked for
  // again in each call.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

// Callers get the interface; the class itself stays private to the unnamed namespace.
std::shared_ptr<Repository> NewDataRestrictionsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::data_restrictions_repo
