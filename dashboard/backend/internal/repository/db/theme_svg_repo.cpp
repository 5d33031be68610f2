/*
 * Stores themes with their pallets, and svg images, in Postgres behind two repository classes that
 * are reachable only through the factory functions at the end. Each operation asks the extractor
 * for a handle fitting its context, so a call inside a transaction joins it. Count and List share
 * one filter builder per entity, which keeps a total in step with the rows listed. Writes fill in
 * the lowercase search text and the dates before the row is stored, and failures are wrapped with
 * repository, operation and step.
 */
#include <unordered_map>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

// Count and List both start here, so a new filter belongs in this function; added to just one of
// them, it would make totals and pages disagree. The search runs against the stored lowercase
// column that Create and Update fill.
Query theme_query(const ThemeListParams& p) {
  Query q("theme");
  q = ::db_connector::InByKey(q, "id", p.IncludeIDs);
  q = ::db_connector::ILikeByKey(q, "search", p.Search);
  return q;
}

// Needs theme.id to be set already, because it is copied into each pallet before the insert. Unset
// and empty pallets both succeed without a statement. The returned ids are matched to the pallets
// by position, so pallet 0 receives ids[0].
Status insert_pallets(const Ctx& ctx, const DB& db, models::Theme& theme) {
  if (!theme.pallets || theme.pallets->empty()) return {};
  for (auto& p : *theme.pallets) p.theme_id = theme.id;
  auto cols = cols_of<PalletCols>(*theme.pallets);
  auto ids = KV_TRY(insert_many(ctx, db, "pallet", cols, false));
  for (size_t i = 0; i < ids.size(); ++i) (*theme.pallets)[i].id = ids[i];
  return {};
}

class themeRepo final : public ThemeRepo {
 public:
  explicit themeRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Result<std::int64_t> Count(const UserContext& ctx, const ThemeListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), theme_query(p)), wrap_text("themeRepo", "Count", "Count"));
  }

  Status Create(const UserContext& ctx, models::Theme& theme) override {
    // Name and description share one search column: "Dark" with "Night Mode" is stored as "dark
    // night mode". Update builds the same text, and a change to one must be made in the other.
    theme.search = ::db_connector::to_lower(theme.name + " " + theme.description);
    theme.create_date = theme.update_date = ::tools::types::UTCTime::now();
    DB db = db_->ExtractDB(ctx);
    ThemeCols cols{theme};
    // The theme row goes first, since its generated id is what insert_pallets writes into the
    // pallets.
    auto write = [&](const DB& h) -> Status {
      theme.id = KV_TRY(insert_one(ctx, h, "theme", cols));
      return insert_pallets(ctx, h, theme);
    };
    // A caller's transaction is used as it is, and its owner decides on the commit. Otherwise one
    // connection is taken and a transaction opened on it, so that a failing pallet insert also
    // rolls back the theme row.
    Status st = db.is_transaction() ? write(db) : db.with_conn(ctx, [&](::tools::db::Conn& c) {
      return c.transaction(ctx, [&](::tools::db::Conn& tc) { return write(DB::borrow(tc)); });
    });
    if (!st) return std::unexpected(wrap(check_constraint(st.error()), "themeRepo", "Create", "Create"));
    return {};
  }

  Result<std::vector<models::Theme>> Delete(const UserContext& ctx, const Ids& ids) override {
    if (ids.empty()) return std::vector<models::Theme>{};
    // RETURNING hands back the rows that were really deleted: asking for 3 and 5 when just 3
    // exists yields one theme. The pallet table is not read here.
    auto rs =
        db_->ExtractDB(ctx).query(ctx, "DELETE FROM theme WHERE id = ANY(?::bigint[]) RETURNING *", {id_array(ids)});
    if (!rs) return std::unexpected(wrap(rs.error(), "themeRepo", "Delete", "Delete"));
    return KV_TRY_WRAP((scan_cols<models::Theme, ThemeCols>(*rs)), wrap_text("themeRepo", "Delete", "Delete"));
  }

  Result<models::Theme> Get(const UserContext& ctx, std::uint64_t id) override {
    DB db = db_->ExtractDB(ctx);
    auto t = KV_TRY((get_by_id<models::Theme, ThemeCols>(ctx, db, "theme", id, "themeRepo", "Get")));
    // Ordering by id gives the pallets a stable sequence from one read to the next.
    auto prs = db.query(ctx, "SELECT * FROM pallet WHERE theme_id = ? ORDER BY id", {id});
    if (!prs) return std::unexpected(wrap(prs.error(), "themeRepo", "Get", "First"));
    t.pallets = KV_TRY_WRAP((scan_cols<models::Pallet, PalletCols>(*prs)), wrap_text("themeRepo", "Get", "First"));
    return t;
  }

  Result<std::vector<models::Theme>> List(const UserContext& ctx, const ThemeListParams& p) override {
    DB db = db_->ExtractDB(ctx);
    // The select names its columns because the rows are scanned into ThemeListCols, not the
    // ThemeCols used by Get; both lists have to change together.
    Query q = ::db_connector::OrderBy(theme_query(p), p.OrderBy, p.OrderDirection)
                  .select("id, create_date, update_date, name, description, owner_id, search")
                  .limit(p.Limit)
                  .offset(p.Offset);
    auto rs = find(ctx, db, q);
    if (!rs) return std::unexpected(wrap(rs.error(), "themeRepo", "List", "Find"));
    auto themes = KV_TRY_WRAP((scan_cols<models::Theme, ThemeListCols>(*rs)), wrap_text("themeRepo", "List", "Find"));
    if (themes.empty()) return themes;
    Ids ids;
    // Each theme gets an empty pallet list up front. The loop below dereferences it when adding,
    // and a theme without pallets then shows an empty list instead of an unset one.
    for (auto& t : themes) {
      ids.push_back(t.id);
      t.pallets.emplace();
    }
    // One query fetches the pallets of the whole page, instead of one query per theme.
    auto prs = db.query(ctx, "SELECT * FROM pallet WHERE theme_id = ANY(?::bigint[])", {id_array(ids)});
    if (!prs) return std::unexpected(wrap(prs.error(), "themeRepo", "List", "Find"));
    auto pallets = KV_TRY_WRAP((scan_cols<models::Pallet, PalletCols>(*prs)), wrap_text("themeRepo", "List", "Find"));
    std::unordered_map<std::uint64_t, models::Theme*> by_id;
    // The map holds pointers into themes, so the vector must not grow or be reordered until the
    // pallets are handed out.
    for (auto& t : themes) by_id[t.id] = &t;
    for (auto& pl : pallets)
      if (auto it = by_id.find(pl.theme_id); it != by_id.end()) it->second->pallets->push_back(std::move(pl));
    return themes;
  }

  Status Update(const UserContext& ctx, models::Theme& theme) override {
    theme.search = ::db_connector::to_lower(theme.name + " " + theme.description);
    theme.update_date = ::tools::types::UTCTime::now();
    DB db = db_->ExtractDB(ctx);
    // The stored pallets are replaced, not merged: the old rows go, then the theme's current ones
    // are inserted and receive the ids of the new rows. A theme with unset or empty pallets ends
    // up with none.
    if (auto r = db.exec(ctx, "DELETE FROM pallet WHERE theme_id = ?", {theme.id}); !r)
      return std::unexpected(r.error());
    ThemeCols cols{theme};
    auto n = update_one(ctx, db, "theme", cols, theme.id);
    if (!n) return std::unexpected(wrap(check_constraint(n.error()), "themeRepo", "Update", "Save"));
    // No row matched the id, so the theme does not exist.
    if (*n == 0) return std::unexpected(not_found());
    if (auto st = insert_pallets(ctx, db, theme); !st)
      return std::unexpected(wrap(check_constraint(st.error()), "themeRepo", "Update", "Save"));
    return {};
  }

 private:
  ExtractorPtr db_;
};

// The image mapping: the unique name (whatever the code) is "already exists"; a read that found no row
// is not found; everything else passes as it is.
Error svg_error(const Error& e) {
  // Database errors are settled in this branch: any constraint other than the name one comes back
  // unchanged and never reaches the no-rows test.
  if (const auto* pg = ::tools::db::find_db_error(e)) {
    if (pg->constraint == "uk_svg_name") return name_exists(e);
    return e;
  }
  if (::tools::db::is_no_rows(e)) return not_found();
  return e;
}

// Reads for Count and List go to the view, while the other operations use the svg table. The view
// therefore has to offer id and search, plus whatever SvgCols scans.
Query svg_query(const SvgListParams& p) {
  Query q("view_svg");
  q = ::db_connector::InByKey(q, "id", p.IncludeIds);
  q = ::db_connector::ILikeByKey(q, "search", p.Search);
  return q;
}

class svgRepo final : public SvgRepo {
 public:
  explicit svgRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Result<std::int64_t> Count(const UserContext& ctx, const SvgListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), svg_query(p)), wrap_text("svgRepo", "Count", "Count"));
  }

  Status Create(const UserContext& ctx, models::Svg& svg) override {
    svg.search = ::db_connector::to_lower(svg.name);
    svg.create_date = svg.update_date = ::tools::types::UTCTime::now();
    SvgCols cols{svg};
    auto id = insert_one(ctx, db_->ExtractDB(ctx), "svg", cols);
    if (!id) return std::unexpected(wrap(svg_error(id.error()), "svgRepo", "Create", "Create"));
    // The id is written back only after a successful insert.
    svg.id = *id;
    return {};
  }

  Result<std::vector<models::Svg>> Delete(const UserContext& ctx, const Ids& ids) override {
    if (ids.empty()) return std::vector<models::Svg>{};
    auto rs =
        db_->ExtractDB(ctx).query(ctx, "DELETE FROM svg WHERE id = ANY(?::bigint[]) RETURNING *", {id_array(ids)});
    if (!rs) return std::unexpected(wrap(rs.error(), "svgRepo", "Delete", "Delete"));
    return KV_TRY_WRAP((scan_cols<models::Svg, SvgCols>(*rs)), wrap_text("svgRepo", "Delete", "Delete"));
  }

  Result<models::Svg> Get(const UserContext& ctx, std::uint64_t id) override {
    return get_by_id<models::Svg, SvgCols>(ctx, db_->ExtractDB(ctx), "svg", id, "svgRepo", "Get");
  }

  Result<std::vector<models::Svg>> List(const UserContext& ctx, const SvgListParams& p) override {
    Query q = ::db_connector::OrderBy(svg_query(p), p.OrderBy, p.OrderDirection).limit(p.Limit).offset(p.Offset);
    auto rs = find(ctx, db_->ExtractDB(ctx), q);
    if (!rs) return std::unexpected(wrap(rs.error(), "svgRepo", "List", "Find"));
    return KV_TRY_WRAP((scan_cols<models::Svg, SvgCols>(*rs)), wrap_text("svgRepo", "List", "Find"));
  }

  // The image is taken by value, so the new search text and update date reach the row but not the
  // caller's object.
  Status Update(const UserContext& ctx, models::Svg svg) override {
    svg.search = ::db_connector::to_lower(svg.name);
    svg.update_date = ::tools::types::UTCTime::now();
    SvgCols cols{svg};
    auto n = update_one(ctx, db_->ExtractDB(ctx), "svg", cols, svg.id);
    if (!n) return std::unexpected(wrap(svg_error(n.error()), "svgRepo", "Update", "Save"));
    if (*n == 0) return std::unexpected(not_found());
    return {};
  }

 private:
  ExtractorPtr db_;
};

}  // namespace

std::shared_ptr<ThemeRepo> NewThemeRepo(ExtractorPtr db) { return std::make_shared<themeRepo>(std::move(db)); }
std::shared_ptr<SvgRepo> NewSvgRepo(ExtractorPtr db) { return std::make_shared<svgRepo>(std::move(db)); }

}  // namespace dashboard::internal::repository::db
