#include "manager/backend/internal/repository/group-repo/group_repo.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::repository::group_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Params;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

const std::vector<std::string>& OrderColumns() {
  static const std::vector<std::string> cols = {"id",      "create_date", "update_date", "name",
                                                "comment", "owner_id",    "users_length"};
  return cols;
}

std::string CreateSearchField(const std::string& name, const std::string& comment) {
  return db_connector::to_lower(name + '\x7f' + comment);
}

namespace {

// The class of this store's advisory locks (the second key is the name's hash).
constexpr std::int64_t kNameLockClass = 0x67727570;  // "grup"

constexpr const char* kColumns = "id, create_date, update_date, name, comment, owner_id, search";

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

Params ids_params(const std::vector<std::uint64_t>& ids) {
  Params p;
  p.reserve(ids.size());
  for (auto id : ids) p.emplace_back(static_cast<std::int64_t>(id));
  return p;
}

Result<models::Group> scan_group(const Row& r) {
  models::Group g;
  KV_CHECK(g.Base.scan_base(r));
  g.Name = KV_TRY(r.get_opt<std::string>("name")).value_or("");
  g.Comment = KV_TRY(r.get_opt<std::string>("comment")).value_or("");
  if (auto o = KV_TRY(r.get_opt<std::int64_t>("owner_id"))) g.OwnerId = static_cast<std::uint64_t>(*o);
  g.Search = KV_TRY(r.get_opt<std::string>("search")).value_or("");
  return g;
}

Result<std::vector<models::Group>> scan_groups(const ::tools::db::QueryResult& rs) {
  std::vector<models::Group> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan_group(row)));
  return out;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e)
      : ex_(::tools::di::NotNil(std::move(e))), users_(users_repo::NewUsersRepo(ex_)) {}

  Result<std::vector<Group>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>* ids) override {
    constexpr const char* kCtx = "group_repo groupRepo GetByIDs Find failed";
    if (!ids || ids->empty()) return std::vector<Group>{};
    auto rows = GetRowsByIDs(ctx, *ids);
    if (!rows) return fail_wrap(rows.error(), kCtx);
    std::vector<Group> out;
    out.reserve(rows->size());
    std::vector<std::uint64_t> found;
    for (auto& r : *rows) {
      found.push_back(r.Base.Id);
      out.push_back(Group{std::move(r), std::nullopt, {}});
    }
    if (out.empty()) return out;
    // Members: the living users of each group's membership rows.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT gu.group_id, gu.users_id FROM group_users gu JOIN view_alive_user u ON u.id = gu.users_id"
                    " WHERE gu.group_id IN ({}) ORDER BY gu.group_id, gu.users_id",
                    placeholders(found.size())),
        ids_params(found));
    if (!rs) return fail_wrap(rs.error(), kCtx);
    std::map<std::uint64_t, std::vector<std::uint64_t>> members;
    std::vector<std::uint64_t> wanted;
    for (const auto& row : rs->rows) {
      auto g = row.get<std::int64_t>("group_id");
      auto u = row.get<std::int64_t>("users_id");
      if (!g) return fail_wrap(g.error(), kCtx);
      if (!u) return fail_wrap(u.error(), kCtx);
      members[static_cast<std::uint64_t>(*g)].push_back(static_cast<std::uint64_t>(*u));
      wanted.push_back(static_cast<std::uint64_t>(*u));
    }
    for (const auto& g : out) {
      if (g.Row.OwnerId) wanted.push_back(*g.Row.OwnerId);
    }
    auto users = load_users(ctx, wanted);
    if (!users) return fail_wrap(users.error(), kCtx);
    for (auto& g : out) {
      if (g.Row.OwnerId) {
        if (auto it = users->find(*g.Row.OwnerId); it != users->end()) g.Owner = it->second;
      }
      for (auto uid : members[g.Row.Base.Id]) {
        if (auto it = users->find(uid); it != users->end()) g.Users.push_back(it->second);
      }
    }
    return out;
  }

  Status Create(const Ctx& ctx, Group& g) override {
    auto h = ex_->ExtractDB(ctx);
    Status s = h.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      auto row = KV_TRY(c.query_row(
          ctx,
          "INSERT INTO \"group\" (create_date, update_date, name, comment, owner_id, search)"
          " VALUES (now(), now(), ?, ?, ?, ?) RETURNING id, create_date, update_date",
          {g.Row.Name, g.Row.Comment, g.Row.OwnerId ? Value(static_cast<std::int64_t>(*g.Row.OwnerId)) : Value(nullptr),
           g.Row.Search}));
      KV_CHECK(g.Row.Base.scan_base(row));
      for (const auto& u : g.Users) {
        KV_CHECK(c.exec(ctx, "INSERT INTO group_users (group_id, users_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                        {static_cast<std::int64_t>(g.Row.Base.Id), static_cast<std::int64_t>(u.Base.Id)}));
      }
      return {};
    });
    if (!s)
      return std::unexpected(se::ServiceError("group", "Fail to create group", "", 400).with_source(s.error()).error());
    return {};
  }

  Result<bool> IsExists(const Ctx& ctx, const std::string& name) override {
    auto row =
        ex_->ExtractDB(ctx).query_row(ctx, "SELECT EXISTS (SELECT 1 FROM \"group\" WHERE name = ?) AS found", {name});
    if (!row) return fail_wrap(row.error(), "group_repo groupRepo IsExists Count failed");
    auto found = row->get<bool>("found");
    if (!found) return fail_wrap(found.error(), "group_repo groupRepo IsExists Count failed");
    return *found;
  }

  Status LockName(const Ctx& ctx, const std::string& name) override {
    auto h = ex_->ExtractDB(ctx);
    if (!h.is_transaction()) return ::tools::platform::fail("group_repo groupRepo LockName: no transaction");
    auto rs = h.query(ctx, "SELECT pg_advisory_xact_lock(CAST(? AS integer), hashtext(?))", {kNameLockClass, name});
    if (!rs) return fail_wrap(rs.error(), "group_repo groupRepo LockName Lock failed");
    return {};
  }

  Result<Page> List(const Ctx& ctx, const QueryParams& q) override {
    Page page;
    auto rows = list(ctx, "\"group\"", kColumns, q, "List", page.total);
    if (!rows) return std::unexpected(rows.error());
    auto groups = scan_groups(*rows);
    if (!groups) return fail_wrap(groups.error(), "group_repo groupRepo List Find failed");
    page.rows = std::move(*groups);
    return page;
  }

  Result<ViewPage> ListView(const Ctx& ctx, const QueryParams& q) override {
    constexpr const char* kFind = "group_repo groupRepo ListView Find failed";
    ViewPage page;
    auto rows = list(ctx, "view_group", "id, create_date, update_date, name, comment, owner_id, search, users_length",
                     q, "ListView", page.total);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::uint64_t> owners;
    for (const auto& row : rows->rows) {
      auto g = scan_group(row);
      if (!g) return fail_wrap(g.error(), kFind);
      auto n = row.get_opt<std::int64_t>("users_length");
      if (!n) return fail_wrap(n.error(), kFind);
      if (g->OwnerId) owners.push_back(*g->OwnerId);
      page.rows.push_back(ViewGroup{Group{std::move(*g), std::nullopt, {}}, n->value_or(0)});
    }
    auto users = load_users(ctx, owners);
    if (!users) return fail_wrap(users.error(), "group_repo groupRepo ListView Owner failed");
    for (auto& v : page.rows) {
      if (!v.Group.Row.OwnerId) continue;
      if (auto it = users->find(*v.Group.Row.OwnerId); it != users->end()) v.Group.Owner = it->second;
    }
    return page;
  }

  Result<std::vector<models::Group>> GetRowsByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return std::vector<models::Group>{};
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM \"group\" WHERE id IN ({}) ORDER BY id", kColumns, placeholders(ids.size())),
        ids_params(ids));
    if (!rs) return fail_wrap(rs.error(), "group_repo groupRepo GetRowsByIDs Find failed");
    auto out = scan_groups(*rs);
    if (!out) return fail_wrap(out.error(), "group_repo groupRepo GetRowsByIDs Find failed");
    return out;
  }

  Result<std::vector<std::uint64_t>> MemberIDs(const Ctx& ctx, const std::vector<std::uint64_t>& group_ids) override {
    std::vector<std::uint64_t> out;
    if (group_ids.empty()) return out;
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT DISTINCT users_id FROM group_users WHERE group_id IN ({}) ORDER BY users_id",
                    placeholders(group_ids.size())),
        ids_params(group_ids));
    if (!rs) return fail_wrap(rs.error(), "group_repo groupRepo MemberIDs Pluck failed");
    for (const auto& row : rs->rows) {
      auto u = row.get<std::int64_t>("users_id");
      if (!u) return fail_wrap(u.error(), "group_repo groupRepo MemberIDs Pluck failed");
      out.push_back(static_cast<std::uint64_t>(*u));
    }
    return out;
  }

  Status ReplaceMembers(const Ctx& ctx, std::uint64_t group_id, const std::vector<std::uint64_t>& users) override {
    auto h = ex_->ExtractDB(ctx);
    Status s = h.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      const auto gid = static_cast<std::int64_t>(group_id);
      if (users.empty()) {
        KV_CHECK(c.exec(ctx, "DELETE FROM group_users WHERE group_id = ?", {gid}));
        return {};
      }
      Params p = ids_params(users);
      p.insert(p.begin(), Value(gid));
      KV_CHECK(c.exec(ctx,
                      fmt::format("DELETE FROM group_users WHERE group_id = ? AND users_id NOT IN ({})",
                                  placeholders(users.size())),
                      p));
      for (auto u : users) {
        KV_CHECK(c.exec(ctx, "INSERT INTO group_users (group_id, users_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                        {gid, static_cast<std::int64_t>(u)}));
      }
      return {};
    });
    if (!s) return fail_wrap(s.error(), "group_repo groupRepo ReplaceMembers Replace failed");
    return {};
  }

  Status Save(const Ctx& ctx, models::Group& g) override {
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx,
        "UPDATE \"group\" SET name = ?, comment = ?, search = ?, update_date = now() WHERE id = ?"
        " RETURNING id, create_date, update_date",
        {g.Name, g.Comment, g.Search, static_cast<std::int64_t>(g.Base.Id)});
    if (!row) return fail_wrap(row.error(), "group_repo groupRepo Save Update failed");
    if (auto s = g.Base.scan_base(*row); !s) return fail_wrap(s.error(), "group_repo groupRepo Save Update failed");
    return {};
  }

  Status Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    auto h = ex_->ExtractDB(ctx);
    const std::string in = placeholders(ids.size());
    if (auto n = h.exec(ctx, "DELETE FROM group_users WHERE group_id IN (" + in + ")", ids_params(ids)); !n) {
      return fail_wrap(n.error(), "group_repo groupRepo Delete Memberships failed");
    }
    if (auto n = h.exec(ctx, "DELETE FROM \"group\" WHERE id IN (" + in + ")", ids_params(ids)); !n) {
      return fail_wrap(n.error(), "group_repo groupRepo Delete Groups failed");
    }
    return {};
  }

 private:
  // The living users among ids, by identifier.
  Result<std::map<std::uint64_t, models::Users>> load_users(const Ctx& ctx, std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::uint64_t, models::Users> out;
    if (ids.empty()) return out;
    auto users = users_->GetByIds(ctx, &ids);
    if (!users) return std::unexpected(users.error());
    for (auto& u : *users) out.emplace(u.Base.Id, std::move(u));
    return out;
  }

  // Count and page of one table or view; `total` receives the count before paging.
  Result<::tools::db::QueryResult> list(const Ctx& ctx, const char* from, const char* columns, const QueryParams& q,
                                        const char* op, std::int64_t& total) {
    auto query = db_connector::Query(from);
    auto like = [&](const char* col, const std::string& v) {
      if (v.empty()) return;
      query = query.where(fmt::format("LOWER({}) LIKE ? ESCAPE '\\'", col),
                          {"%" + db_connector::escape_like(db_connector::to_lower(v)) + "%"});
    };
    like("name", q.Name);
    like("comment", q.Comment);
    like("search", q.Search);
    if (q.IncludeIds) {
      if (q.IncludeIds->empty()) {
        query = query.where("false");
      } else {
        std::vector<::tools::db::Value> ids;
        for (auto id : *q.IncludeIds) ids.emplace_back(static_cast<std::int64_t>(id));
        query = query.where("id IN (?)", {std::move(ids)});
      }
    }
    auto h = ex_->ExtractDB(ctx);
    auto counting = query.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), fmt::format("group_repo groupRepo {} Count failed", op));
    auto n = count->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), fmt::format("group_repo groupRepo {} Count failed", op));
    total = *n;

    // Only a listed column reaches the statement; the id breaks ties so pages never overlap.
    std::string order = "create_date DESC";
    const auto& cols = OrderColumns();
    if (!q.OrderBy.empty() && std::find(cols.begin(), cols.end(), q.OrderBy) != cols.end() &&
        (std::string_view(from) == "view_group" || q.OrderBy != "users_length")) {
      order = q.OrderBy;
      if (q.OrderDirection == "ASC" || q.OrderDirection == "DESC") order += " " + q.OrderDirection;
    }
    auto page = query.select(columns).order(order).order("id");
    if (q.Limit) page = page.limit(*q.Limit);
    if (q.Offset) page = page.offset(*q.Offset);
    auto sql = page.to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), fmt::format("group_repo groupRepo {} Find failed", op));
    return rs;
  }

  std::shared_ptr<::db_connector::tx::Extractor> ex_;
  std::shared_ptr<users_repo::Repository> users_;
};

}  // namespace

std::shared_ptr<Repository> NewGroupRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::group_repo
