/*
 * Reads and writes rows of the component table on a handle taken from the extractor with the
 * caller's context. Count, List and ListPage start from the same conditions, so rows and totals
 * answer the same filter. Rows become models through ComponentCols, the mapping that Save also
 * uses to write them. Database errors are mostly wrapped with the names of the repository, the
 * method and the step, while a missing row becomes not_found or an empty optional. A caller that
 * must keep names unique takes LockName first, then asks AlreadyExists and saves, in one
 * transaction.
 */
#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

constexpr const char* kImpl = "componentRepo";

// Conditions without order or limit, so Count can use them as they are. Search is matched against
// the search column, which Save fills with the lower-cased name.
Query list_query(const ComponentListParams& p) {
  Query q("component");
  q = ::db_connector::InByKey(q, "id", p.IncludeIDs);
  if (p.SubQuery) q = q.where(*p.SubQuery);
  q = ::db_connector::ILikeByKey(q, "search", p.Search);
  return q;
}

// An absent limit or offset leaves its clause out. A present 0 is still passed on, because the
// test is on the optional and not on its number.
Query page_query(const ComponentListParams& p, OptInt limit, OptInt offset) {
  Query q = ::db_connector::OrderBy(list_query(p), p.OrderBy, p.OrderDirection);
  if (limit) q = q.limit(*limit);
  if (offset) q = q.offset(*offset);
  return q;
}

// The columns refer to c, so scanning into them fills the model that is returned. Errors leave
// without context here, and the callers add their own method name.
Result<models::Component> scan_component(const ::tools::db::Row& row) {
  models::Component c;
  ComponentCols cols{c};
  KV_CHECK(::db_connector::scan_row(row, cols));
  return c;
}

class componentRepo final : public ComponentRepo {
 public:
  explicit componentRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  // Compares the name as given, not the lower-cased search text. A component being edited passes
  // its own id as skip_id so that its unchanged name does not count against it; 0 suits a new one,
  // since Save takes id 0 as not yet stored.
  Result<bool> AlreadyExists(const UserContext& ctx, const std::string& name, std::uint64_t skip_id) override {
    auto n = count(ctx, db_->ExtractDB(ctx), Query("component").where("id <> ? AND name = ?", {skip_id, name}));
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "AlreadyExists", "Count"));
    return *n > 0;
  }

  Result<bool> ContainsDefaultComponent(const UserContext& ctx, const Ids& ids) override {
    if (ids.empty()) return false;
    // EXISTS gives one row whatever it finds, so an error here is a failed statement and not a
    // missing component. The ids travel as a single array parameter, which keeps the statement
    // text the same for any number of them.
    auto row = db_->ExtractDB(ctx).query_row(
        ctx,
        "SELECT EXISTS (SELECT 1 FROM component WHERE is_default_component = true AND id = ANY(?::bigint[])) AS found",
        {id_array(ids)});
    if (!row) return std::unexpected(wrap(row.error(), kImpl, "ContainsDefaultComponent", "Scan"));
    return KV_TRY_WRAP(row->get<bool>("found"), wrap_text(kImpl, "ContainsDefaultComponent", "Scan"));
  }

  Result<std::int64_t> Count(const UserContext& ctx, const ComponentListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), list_query(p)), wrap_text(kImpl, "Count", "Count"));
  }

  Status CreateDefaultComponentRef(const UserContext& ctx, const std::string& key) override {
    // A time that cannot be converted leaves through KV_TRY before the insert runs, and without
    // the wrap text below.
    auto r = db_->ExtractDB(ctx).exec(
        ctx, "INSERT INTO default_components_ref (default_component_key, create_date) VALUES (?, ?)",
        {key, KV_TRY(::tools::types::UTCTime::now().to_db())});
    if (!r) return std::unexpected(wrap(r.error(), kImpl, "CreateDefaultComponentRef", "Create"));
    return {};
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    return delete_ids(ctx, db_->ExtractDB(ctx), "component", ids, kImpl);
  }

  Result<models::Component> GetByID(const UserContext& ctx, std::uint64_t id) override {
    auto row = db_->ExtractDB(ctx).query_row(ctx, "SELECT * FROM component WHERE id = ?", {id});
    if (!row) {
      // A missing row gets an error of its own, so that callers can tell it from a failed read.
      if (::tools::db::is_no_rows(row.error())) return std::unexpected(not_found());
      return std::unexpected(wrap(row.error(), kImpl, "GetByID", "First"));
    }
    return KV_TRY_WRAP(scan_component(*row), wrap_text(kImpl, "GetByID", "First"));
  }

  // When several rows share the key the lowest id wins: rows 9 and 4 give 4. Unlike GetByID,
  // finding nothing is a success with an empty optional.
  Result<std::optional<models::Component>> GetBySystemKey(const UserContext& ctx, const std::string& key) override {
    auto rs = db_->ExtractDB(ctx).query(
        ctx, "SELECT * FROM component WHERE default_component_ref = ? ORDER BY id LIMIT 1", {key});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "GetBySystemKey", "First"));
    if (rs->rows.empty()) return std::optional<models::Component>();
    return KV_TRY_WRAP(scan_component(rs->rows.front()), wrap_text(kImpl, "GetBySystemKey", "First"));
  }

  // Postgres holds this lock until the transaction ends, so it must be taken inside the
  // transaction that later writes the name. The pair of hashes keeps component names apart from
  // locks of other kinds; two names with equal hashes merely wait for each other.
  Status LockName(const UserContext& ctx, const std::string& name) override {
    auto r = db_->ExtractDB(ctx).query(ctx, "SELECT pg_advisory_xact_lock(hashtext('component'), hashtext(?))", {name});
    if (!r) return std::unexpected(wrap(r.error(), kImpl, "LockName", "Lock"));
    return {};
  }

  // Builds a query and runs nothing. A context without user information gets the same narrow query
  // as an ordinary user, so the whole table is offered to super users alone.
  Query GetDefaultComponentQuery(const UserContext& ctx) override {
    const auto* user = ctx.CurrentUserInfo();
    if (user && user->is_super_user) return Query("component");
    return Query("component").where("is_default_component = true");
  }

  Result<std::vector<models::Component>> List(const UserContext& ctx, const ComponentListParams& p, OptInt limit,
                                              OptInt offset) override {
    auto rs = find(ctx, db_->ExtractDB(ctx), page_query(p, limit, offset));
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "List", "Find"));
    return KV_TRY_WRAP((scan_cols<models::Component, ComponentCols>(*rs)), wrap_text(kImpl, "List", "Find"));
  }

  Result<Page<models::Component>> ListPage(const UserContext& ctx, const ComponentListParams& p, OptInt limit,
                                           OptInt offset) override {
    auto rs = find_page(ctx, db_->ExtractDB(ctx), page_query(p, limit, offset));
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "ListPage", "Find"));
    Page<models::Component> out{.total = rs->total};
    out.rows =
        KV_TRY_WRAP((scan_cols<models::Component, ComponentCols>(rs->rows)), wrap_text(kImpl, "ListPage", "Find"));
    return out;
  }

  // Id 0 inserts and puts the new id into the model; any other id updates that row. The search
  // text and update date are set on the caller's model before the write, so they stay changed even
  // when it fails.
  Status Save(const UserContext& ctx, models::Component& component) override {
    component.search = ::db_connector::to_lower(component.name);
    auto now = ::tools::types::UTCTime::now();
    component.update_date = now;
    // The columns refer to the component, so the create date set further down still reaches the
    // insert.
    ComponentCols cols{component};
    DB db = db_->ExtractDB(ctx);
    if (component.id == 0) {
      component.create_date = now;
      auto id = insert_one(ctx, db, "component", cols);
      if (!id) return std::unexpected(wrap(id.error(), kImpl, "Save", "Save"));
      component.id = *id;
      return {};
    }
    auto n = update_one(ctx, db, "component", cols, component.id);
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "Save", "Save"));
    // An update that matches no row is not turned into an insert, so saving a component deleted in
    // the meantime does not bring it back.
    if (*n == 0) return std::unexpected(not_found());
    return {};
  }

 private:
  ExtractorPtr db_;
};

}  // namespace

std::shared_ptr<ComponentRepo> NewComponentRepo(ExtractorPtr db) {
  return std::make_shared<componentRepo>(std::move(db));
}

}  // namespace dashboard::internal::repository::db
