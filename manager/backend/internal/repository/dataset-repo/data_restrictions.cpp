/*
 * Keeps a dataset's restriction mode and, for each mode, the groups and users selected for it. The
 * group and user variants of a public method are thin pairs that hand kGroups or kUsers to one
 * shared private method, so a change to a shared statement affects both kinds. Table and column
 * names are formatted into the SQL from those constants, while ids, modes and search text travel
 * as bound parameters, whose order must match the question marks. Failures of a statement come
 * back wrapped in a text that names the operation and the step.
 */
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::dataset_repo {

namespace se = ::tools::server_errors;
using ::tools::db::id_marks;
using ::tools::db::id_values;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

// The assignment replaces the whole JSON value with the group's own object, so the extra key has
// to be set after it; in the other order the flag would be lost.
void to_json(nlohmann::ordered_json& j, const ViewDatasetRestrictionGroup& g) {
  j = g.Group;
  j["selected"] = g.Selected;
}
// Follows the same order as the group version: first the user's object, then the flag.
void to_json(nlohmann::ordered_json& j, const ViewDatasetRestrictionUser& u) {
  j = u.User;
  j["selected"] = u.Selected;
}

namespace {

// Ids are bound as signed 64-bit integers. Values up to 2^63 - 1 keep their meaning; a larger one
// would arrive as a negative number.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// The two selection tables, told apart by their member column and the member table.
struct Selection {
  const char* table;    // data_restriction_group
  const char* member;   // group_id
  const char* members;  // "group" (existing members)
  const char* kind;     // Groups (in context messages)
};
// The table name group is a reserved word in SQL, so the constant carries its own double quotes
// and can be pasted into a FROM clause as it is.
constexpr Selection kGroups{"data_restriction_group", "group_id", "\"group\"", "Groups"};
// Users are looked up through a view. A selection row whose user is not in that view does not
// appear in list, yet count_selected, iterate and in_selection still see it, because they read the
// selection table alone.
constexpr Selection kUsers{"data_restriction_user", "user_id", "view_alive_user", "Users"};

// The prefix m is the alias that list gives to the member table, so both column lists work only
// inside its statement.
constexpr const char* kGroupColumns = "m.id, m.create_date, m.update_date, m.name, m.comment, m.owner_id";
constexpr const char* kUserColumns =
    "m.id, m.create_date, m.update_date, m.auth_method, m.username, m.first_name, m.middle_name, m.last_name,"
    " m.email, m.comment, m.image_path, m.role_id, m.super_user, m.is_deleted";

// Holds nothing between calls but the extractor; each operation asks it for a handle of its own.
class repo final : public DataRestrictionsRepository {
 public:
  // The pointer goes through the null check before it reaches ex_, so the methods can use ex_
  // without testing it.
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Result<RestrictedDataset> GetRestrictionByID(const Ctx& ctx, std::uint64_t id) override {
    const char* context = "dataset_repo datasetRepo GetByID First failed";
    // A null restriction column reads as allow-all, so the text read below is present for every
    // dataset that exists.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT id, COALESCE(data_access_restriction, 'allow-all') AS data_access_restriction FROM dataset WHERE id = "
        "?",
        {id_value(id)});
    if (!rs) return fail_wrap(rs.error(), context);
    // A missing dataset is an error here. Falling back to a mode would give it the same answer as
    // an unrestricted dataset.
    if (rs->rows.empty()) return fail_wrap(se::NotFound("dataset not found").error(), context);
    RestrictedDataset d;
    d.Id = id;
    auto mode = rs->rows.front().get<std::string>("data_access_restriction");
    if (!mode) return fail_wrap(mode.error(), context);
    d.DataAccessRestriction = *mode;
    return d;
  }

  Status UpdateDataAccessRestriction(const Ctx& ctx, RestrictedDataset& dataset,
                                     const DataAccessRestriction& mode) override {
    // Zero is the default Id of the record, so one that was never filled from the table is left
    // alone and the call still succeeds.
    if (dataset.Id == 0) return {};
    // An id without a row changes nothing and also counts as success; a caller that must know
    // whether the dataset exists has to read it first.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset SET data_access_restriction = ?, update_date = now() WHERE id = ?",
        {mode, id_value(dataset.Id)});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo UpdateDataAccessRestriction Update failed");
    // The record takes the mode only after the statement has succeeded, so after a failure it
    // still shows the old one.
    dataset.DataAccessRestriction = mode;
    return {};
  }

  Status AddAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                        const std::vector<std::uint64_t>& ids) override {
    return add(ctx, kGroups, dataset_id, mode, ids);
  }
  Status AddAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                       const std::vector<std::uint64_t>& ids) override {
    return add(ctx, kUsers, dataset_id, mode, ids);
  }
  Status RemoveAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                           const std::vector<std::uint64_t>& ids) override {
    return remove(ctx, kGroups, dataset_id, mode, ids);
  }
  Status RemoveAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                          const std::vector<std::uint64_t>& ids) override {
    return remove(ctx, kUsers, dataset_id, mode, ids);
  }

  Result<MembersPage<ViewDatasetRestrictionGroup>> ListDataRestrictionGroups(
      const Ctx& ctx, std::uint64_t dataset_id, const ListRestrictionMembersParams& p) override {
    MembersPage<ViewDatasetRestrictionGroup> page;
    // list fills page.total through the reference and hands over the rows one by one through the
    // lambda. The page is returned only if both the count and the rows succeeded.
    auto st = list(ctx, kGroups, kGroupColumns, "m.name ASC", dataset_id, p, page.total,
                   [&](const ::tools::db::Row& row, bool selected) -> Status {
                     // A row that does not scan ends the lambda, not this method, with its error;
                     // list then stops and wraps it.
                     page.rows.push_back({KV_TRY(::db_connector::scan_row<models::Group>(row)), selected});
                     return {};
                   });
    if (!st) return std::unexpected(st.error());
    return page;
  }

  Result<MembersPage<ViewDatasetRestrictionUser>> ListDataRestrictionUsers(
      const Ctx& ctx, std::uint64_t dataset_id, const ListRestrictionMembersParams& p) override {
    MembersPage<ViewDatasetRestrictionUser> page;
    // Works like the group version, with last_name as the first sort key.
    auto st = list(ctx, kUsers, kUserColumns, "m.last_name ASC", dataset_id, p, page.total,
                   [&](const ::tools::db::Row& row, bool selected) -> Status {
                     page.rows.push_back({KV_TRY(::db_connector::scan_row<models::Users>(row)), selected});
                     return {};
                   });
    if (!st) return std::unexpected(st.error());
    return page;
  }

  Result<std::int64_t> CountSelectedDataRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id,
                                                          const DataAccessRestriction& mode,
                                                          const std::vector<std::uint64_t>& ids) override {
    return count_selected(ctx, kGroups, dataset_id, mode, ids);
  }
  Result<std::int64_t> CountSelectedDataRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id,
                                                         const DataAccessRestriction& mode,
                                                         const std::vector<std::uint64_t>& ids) override {
    return count_selected(ctx, kUsers, dataset_id, mode, ids);
  }

  Status IterateDataRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                      const SelectionCallback& callback) override {
    return iterate(ctx, kGroups, dataset_id, mode, callback);
  }
  Status IterateDataRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                     const SelectionCallback& callback) override {
    return iterate(ctx, kUsers, dataset_id, mode, callback);
  }

  Result<bool> InRestrictionUsers(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                  std::uint64_t user_id) override {
    // The single id becomes a list of one, so users and groups share the same membership query.
    return in_selection(ctx, kUsers, dataset_id, mode, {user_id});
  }
  Result<bool> InRestrictionGroups(const Ctx& ctx, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                                   const std::vector<std::uint64_t>& group_ids) override {
    return in_selection(ctx, kGroups, dataset_id, mode, group_ids);
  }

 private:
  Status add(const Ctx& ctx, const Selection& s, std::uint64_t dataset_id, const DataAccessRestriction& mode,
             const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return {};
    // The dataset id and the mode stand in the SELECT list, before the IN list, so they go in
    // first and id_marks appends the ids after them. For dataset 5, mode allow-select and ids 7
    // and 8 the parameters are 5, allow-select, 7, 8.
    Params p{id_value(dataset_id), mode};
    const std::string in = id_marks(ids, p);
    // Only members that exist (live users); rows already there stay as they are.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        fmt::format("INSERT INTO {0} (dataset_id, {1}, data_access_restriction) SELECT ?, id, ? FROM {2}"
                    " WHERE id IN ({3}) ON CONFLICT DO NOTHING",
                    s.table, s.member, s.members, in),
        p);
    if (!r)
      return fail_wrap(r.error(),
                       fmt::format("dataset_repo datasetRepo AddAssociatedRestriction{} Create failed", s.kind));
    return {};
  }

  // Selections are kept apart by mode: a member selected for the dataset under two modes loses
  // only the row of the given one.
  Status remove(const Ctx& ctx, const Selection& s, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return {};
    Params p{id_value(dataset_id), mode};
    // Appends the ids to p behind the two values already there, which matches the statement, where
    // IN comes last.
    const std::string in = id_marks(ids, p);
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        fmt::format("DELETE FROM {} WHERE dataset_id = ? AND data_access_restriction = ? AND {} IN ({})", s.table,
                    s.member, in),
        p);
    if (!r) {
      return fail_wrap(r.error(),
                       fmt::format("dataset_repo datasetRepo RemoveAssociatedRestriction{} Delete failed", s.kind));
    }
    return {};
  }

  // Builds one query q and derives two statements from it, the count and the page, so both apply
  // the same filters.
  Status list(const Ctx& ctx, const Selection& s, const char* columns, const char* order, std::uint64_t dataset_id,
              const ListRestrictionMembersParams& p, std::int64_t& total,
              const std::function<Status(const ::tools::db::Row&, bool)>& add_row) {
    const std::string kind = fmt::format("ListDataRestriction{}", s.kind);
    // Every member, with the dataset's selection of the mode joined on; the join's values precede the
    // conditions' in the text, so they go first in every statement's parameters.
    const Params join_params{id_value(dataset_id), p.DataAccessRestriction};
    // The dataset and mode conditions belong in ON. In WHERE they would drop members without a
    // matching selection row, while the left join has to keep them with null in the sel columns.
    auto q = ::db_connector::Query(fmt::format(
        "{0} m LEFT JOIN {1} sel ON sel.{2} = m.id AND sel.dataset_id = ? AND sel.data_access_restriction = ?",
        s.members, s.table, s.member));
    // Members without a selection have null on the joined side, so this condition leaves just the
    // selected ones.
    if (!p.IncludeNotSelected) q = q.where(fmt::format("sel.{} IS NOT NULL", s.member));
    // A missing list and an empty one both mean that nobody is excluded.
    if (p.ExcludeMemberIDs && !p.ExcludeMemberIDs->empty())
      q = q.where("m.id NOT IN (?)", {id_values(*p.ExcludeMemberIDs)});
    // Escaping comes before the percent signs are added, so wildcards typed by the user match
    // themselves and only the added ones match surrounding text. Both sides are in lower case: a
    // search for Ann looks for %ann%. An empty search adds no condition.
    const std::string pattern = ::db_connector::to_lower(::db_connector::escape_like(p.Search));
    if (!pattern.empty()) q = q.where("LOWER(m.search) LIKE ? ESCAPE '\\'", {"%" + pattern + "%"});
    // Works on a copy of the statement, so the count and the page each get the join values exactly
    // once.
    auto joined = [&](::db_connector::Sql sql) {
      sql.params.insert(sql.params.begin(), join_params.begin(), join_params.end());
      return sql;
    };
    auto h = ex_->ExtractDB(ctx);
    // The count is built before order, limit and offset are applied. With 70 matching members and
    // a Limit of 30 the page holds 30 rows and total is 70.
    const auto count_sql = joined(q.to_count_sql(::tools::db::Dialect::Postgres));
    auto counted = h.query_row(ctx, count_sql.text, count_sql.params);
    if (!counted) return fail_wrap(counted.error(), fmt::format("dataset_repo datasetRepo {} Count failed", kind));
    total = KV_TRY(counted->get<std::int64_t>("count"));
    // The id as last sort key settles the order of members with equal names; without it such
    // members could change places between two pages and be shown twice or not at all.
    const auto page_sql = joined(q.select(fmt::format("{}, (sel.{} IS NOT NULL) AS selected", columns, s.member))
                                     .order(order)
                                     .order("m.id")
                                     .limit(p.Limit)
                                     .offset(p.Offset)
                                     .to_sql(::tools::db::Dialect::Postgres));
    auto rs = h.query(ctx, page_sql.text, page_sql.params);
    if (!rs) return fail_wrap(rs.error(), fmt::format("dataset_repo datasetRepo {} Find failed", kind));
    for (const auto& row : rs->rows) {
      // The flag is a column of this join and not of the member's model, so it is read here and
      // passed to add_row beside the row.
      auto selected = row.get<bool>("selected");
      if (!selected) return fail_wrap(selected.error(), fmt::format("dataset_repo datasetRepo {} Find failed", kind));
      if (auto st = add_row(row, *selected); !st) {
        return fail_wrap(st.error(), fmt::format("dataset_repo datasetRepo {} Find failed", kind));
      }
    }
    return {};
  }

  // Counts selection rows and not list entries, so an id given twice in ids does not raise the
  // number.
  Result<std::int64_t> count_selected(const Ctx& ctx, const Selection& s, std::uint64_t dataset_id,
                                      const DataAccessRestriction& mode, const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return std::int64_t{0};
    Params p{id_value(dataset_id), mode};
    const std::string in = id_marks(ids, p);
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx,
        fmt::format("SELECT count(*) AS n FROM {} WHERE dataset_id = ? AND data_access_restriction = ? AND {} IN ({})",
                    s.table, s.member, in),
        p);
    if (!row) {
      return fail_wrap(row.error(),
                       fmt::format("dataset_repo datasetRepo CountSelectedDataRestriction{} Count failed", s.kind));
    }
    return row->get<std::int64_t>("n");
  }

  Status iterate(const Ctx& ctx, const Selection& s, std::uint64_t dataset_id, const DataAccessRestriction& mode,
                 const SelectionCallback& callback) {
    const std::string context = fmt::format("dataset_repo datasetRepo IterateDataRestriction{}", s.kind);
    // Committed rows only: the base handle, never the caller's transaction.
    auto base = ex_->ExtractDB(::tools::platform::Ctx());
    (void)ctx;
    // The result is read in full before the first callback runs, so changes a callback makes to
    // the table do not alter the rows being walked.
    auto rs = base.query(ctx,
                         fmt::format("SELECT {} AS member_id, dataset_id, data_access_restriction FROM {}"
                                     " WHERE dataset_id = ? AND data_access_restriction = ?",
                                     s.member, s.table),
                         {id_value(dataset_id), mode});
    if (!rs) return fail_wrap(rs.error(), context + " Rows failed");
    for (const auto& row : rs->rows) {
      auto member = row.get<std::int64_t>("member_id");
      if (!member) return fail_wrap(member.error(), context + " ScanRows failed");
      // The requested dataset id and mode are passed on instead of the row's own; the WHERE clause
      // makes them equal.
      auto stop = callback(static_cast<std::uint64_t>(*member), dataset_id, mode);
      if (!stop) return fail_wrap(stop.error(), context + " callback failed");
      // A true answer ends the walk early, and that counts as success.
      if (*stop) break;
    }
    return {};
  }

  Result<bool> in_selection(const Ctx& ctx, const Selection& s, std::uint64_t dataset_id,
                            const DataAccessRestriction& mode, const std::vector<std::uint64_t>& ids) {
    // No ids, for instance a user without groups, means not selected; it is no error.
    if (ids.empty()) return false;
    Params p{id_value(dataset_id), mode};
    const std::string in = id_marks(ids, p);
    // EXISTS yields one row holding true or false, so there is a value to read even when nothing
    // matches.
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx,
        fmt::format(
            "SELECT EXISTS (SELECT 1 FROM {} WHERE dataset_id = ? AND data_access_restriction = ? AND {} IN ({}))"
            " AS found",
            s.table, s.member, in),
        p);
    if (!row)
      return fail_wrap(row.error(), fmt::format("dataset_repo datasetRepo InRestriction{} Count failed", s.kind));
    return row->get<bool>("found");
  }

  // Shared ownership, because the dataset repository passes the same extractor it uses itself.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

// The class is local to this file, so callers get at it only through the interface.
std::shared_ptr<DataRestrictionsRepository> NewDataRestrictionsDatasetRepo(
    std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_repo
