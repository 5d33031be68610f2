/*
 * Reads and writes themes, their fonts and the global selection with hand-written PostgreSQL
 * statements, and maps result rows to model structs. Every method asks the extractor for a handle
 * with its own context, so calls given one transaction's context work together in it. Shared
 * column lists and one value list keep the statements and the row mapping in step. Failures come
 * back wrapped with the name of the operation, while a missing theme is an ordinary answer.
 */
#include "manager/backend/internal/repository/theme-repo/theme_repo.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::theme_repo {

using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

// ListView passes this list to OrderByColumn as the names a caller may sort by. A new sortable
// column has to be added here and must exist in view_theme. The list is built on the first call
// and lives until the program ends, so the reference stays valid.
const std::vector<std::string_view>& ListViewColumns() {
  static const std::vector<std::string_view> cols = {"name", "description", "author", "create_date", "update_date"};
  return cols;
}

namespace {

// Used for SELECT as well as for DELETE ... RETURNING, so a theme has the same columns however it
// was fetched. A field added to the theme's row mapping needs its column here too.
constexpr const char* kThemeColumns =
    "id, create_date, update_date, name, description, system_name, owner_id, storage_dir_path, css, css_file_path,"
    " javascript, javascript_file_path, icon_file_path, icon_file_name, logo_file_path, logo_file_name";
// List rows leave out css, javascript and the file paths; a caller that needs those reads the
// theme itself.
constexpr const char* kViewColumns =
    "id, create_date, update_date, name, description, system_name, owner_id, selected, author, search";

// Ids are unsigned in the models but bound as signed 64-bit values. An id above
// 9223372036854775807 would wrap to a negative number.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }
// A theme without an owner is stored as SQL NULL, not as owner 0.
Value opt_id(const std::optional<std::uint64_t>& id) { return id ? id_value(*id) : Value(nullptr); }

// The columns a write sets from the record, in the order of kWrittenValues.
constexpr const char* kWrittenColumns =
    "name, description, system_name, owner_id, storage_dir_path, css, css_file_path, javascript,"
    " javascript_file_path, icon_file_path, icon_file_name, logo_file_path, logo_file_name";

// Thirteen values, bound by position. CreateTheme pairs them with kWrittenColumns and UpdateTheme
// with its own SET list, so a new column must be added at the same place in all three, plus one
// more placeholder in the INSERT. Swapping two text columns in just one of them would store values
// in the wrong fields without an error.
Params written_values(const models::Theme& t) {
  return {t.Name,         t.Description,  t.SystemName,  opt_id(t.OwnerId),    t.StorageDirPath,
          t.Css,          t.CssFilePath,  t.Javascript,  t.JavascriptFilePath, t.IconFilePath,
          t.IconFileName, t.LogoFilePath, t.LogoFileName};
}

// The first row that cannot be mapped fails the whole call, so a caller gets the full list or an
// error, not a shortened list.
template <class T>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<T> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<T>(row)));
  return out;
}

// Folds three outcomes into one: a failed statement passes its error on, no rows gives found =
// false, and otherwise the first row is mapped with found = true. The callers add their own
// operation name to the error.
Result<FoundTheme> first_theme(const Result<::tools::db::QueryResult>& rs) {
  if (!rs) return std::unexpected(rs.error());
  if (rs->empty()) return FoundTheme{};
  return FoundTheme{KV_TRY(::db_connector::scan_row<models::Theme>(rs->rows[0])), true};
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  // The font is taken by value, so setting its ThemeId here does not change the caller's copy.
  Result<std::uint64_t> AddFont(const Ctx& ctx, std::uint64_t theme_id, models::ThemeFont font) override {
    font.ThemeId = theme_id;
    auto h = ex_->ExtractDB(ctx);
    // With Id 0 the id column is left out and its default numbers the row; a font with Id 7 is
    // inserted as row 7. Both forms return the id, so the code below need not know which one ran.
    auto row =
        font.Id == 0
            ? h.query_row(ctx, "INSERT INTO theme_font (theme_id, file_path, file_name) VALUES (?, ?, ?) RETURNING id",
                          {id_value(font.ThemeId), font.FilePath, font.FileName})
            : h.query_row(ctx,
                          "INSERT INTO theme_font (id, theme_id, file_path, file_name) VALUES (?, ?, ?, ?)"
                          " RETURNING id",
                          {id_value(font.Id), id_value(font.ThemeId), font.FilePath, font.FileName});
    if (!row) return fail_wrap(row.error(), "theme_repo repo AddFont Create failed");
    auto id = row->get<std::uint64_t>("id");
    if (!id) return fail_wrap(id.error(), "theme_repo repo AddFont Create failed");
    return *id;
  }

  // The id and dates inside the given theme are ignored. PostgreSQL's now() is the start time of
  // the transaction, so both dates of a new row are equal.
  Result<std::uint64_t> CreateTheme(const Ctx& ctx, const models::Theme& theme) override {
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx,
        fmt::format("INSERT INTO theme (create_date, update_date, {}) VALUES (now(), now(), ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                    " ?, ?, ?, ?) RETURNING id",
                    kWrittenColumns),
        written_values(theme));
    if (!row) return fail_wrap(row.error(), "theme_repo repo CreateTheme Create failed");
    auto id = row->get<std::uint64_t>("id");
    if (!id) return fail_wrap(id.error(), "theme_repo repo CreateTheme Create failed");
    return *id;
  }

  Result<std::vector<models::Theme>> Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    // An empty list is answered without a statement, so the IN condition below has at least one
    // value.
    if (ids.empty()) return std::vector<models::Theme>{};
    std::vector<Value> values;
    for (auto id : ids) values.push_back(id_value(id));
    auto cond = db_connector::Query().where_in("id", values).where_sql(::tools::db::Dialect::Postgres);
    // The DELETE returns the full rows it removed, which gives the caller fields such as
    // storage_dir_path after the rows are gone, without a separate read beforehand.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("DELETE FROM theme WHERE {} RETURNING {}", cond.text, kThemeColumns), cond.params);
    if (!rs) return fail_wrap(rs.error(), "theme_repo repo Delete Delete failed");
    auto rows = scan_all<models::Theme>(*rs);
    if (!rows) return fail_wrap(rows.error(), "theme_repo repo Delete Delete failed");
    return rows;
  }

  Status DropSelectedTheme(const Ctx& ctx) override {
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM theme_selected WHERE 1 = 1");
    if (!n) return fail_wrap(n.error(), "theme_repo repo DropSelectedTheme Delete failed");
    return {};
  }

  // A theme without fonts and an id that names no theme give the same empty list.
  Result<std::vector<models::ThemeFont>> GetAssociatedFonts(const Ctx& ctx, std::uint64_t theme_id) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, "SELECT id, theme_id, file_path, file_name FROM theme_font WHERE theme_id = ?", {id_value(theme_id)});
    if (!rs) return fail_wrap(rs.error(), "theme_repo repo GetAssociatedFonts Find failed");
    auto rows = scan_all<models::ThemeFont>(*rs);
    if (!rows) return fail_wrap(rows.error(), "theme_repo repo GetAssociatedFonts Find failed");
    return rows;
  }

  Result<FoundTheme> GetSelectedTheme(const Ctx& ctx) override {
    // With nothing selected the subquery yields NULL, and id = NULL matches no row, so the answer
    // is found = false rather than an error.
    auto r = first_theme(ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT {} FROM theme WHERE id = (SELECT theme_id FROM theme_selected LIMIT 1) ORDER BY id LIMIT 1",
                    kThemeColumns)));
    if (!r) return fail_wrap(r.error(), "theme_repo repo GetSelectedTheme First failed");
    return r;
  }

  // One round trip: the selected theme's row once per font (once without fonts), its fonts in id order.
  Result<SelectedWithFonts> GetSelectedThemeWithFonts(const Ctx& ctx) override {
    // The inner query cuts the result to one theme before the join; a LIMIT 1 after the join would
    // cut off fonts instead. The LEFT JOIN keeps the theme's row when it has no fonts, and the
    // font_ names keep the font's id apart from the theme's id. The text is formatted once, on the
    // first call.
    static const std::string sql = fmt::format(
        "WITH t AS (SELECT {} FROM theme WHERE id = (SELECT theme_id FROM theme_selected LIMIT 1)"
        " ORDER BY id LIMIT 1)"
        " SELECT t.*, f.id AS font_id, f.file_path AS font_file_path, f.file_name AS font_file_name"
        " FROM t LEFT JOIN theme_font f ON f.theme_id = t.id ORDER BY f.id",
        kThemeColumns);
    auto rs = ex_->ExtractDB(ctx).query(ctx, sql);
    const char* failed = "theme_repo repo GetSelectedThemeWithFonts Find failed";
    if (!rs) return fail_wrap(rs.error(), failed);
    SelectedWithFonts out;
    if (rs->empty()) return out;
    // The theme's columns are the same on every joined row, so the first row is enough.
    auto theme = ::db_connector::scan_row<models::Theme>(rs->rows[0]);
    if (!theme) return fail_wrap(theme.error(), failed);
    out.selected = {std::move(*theme), true};
    for (const auto& row : rs->rows) {
      // A NULL font_id is the row the LEFT JOIN makes for a theme without fonts. Theme 5 with no
      // fonts gives one such row and an empty list; with fonts 8 and 9 it gives two rows and two
      // entries.
      auto id = row.get_opt<std::uint64_t>("font_id");
      if (!id) return fail_wrap(id.error(), failed);
      if (!*id) continue;
      auto path = row.get<std::string>("font_file_path");
      auto name = row.get<std::string>("font_file_name");
      // When both reads fail, the error of the path is the one reported.
      if (!path || !name) return fail_wrap(path ? name.error() : path.error(), failed);
      out.fonts.push_back({.Id = **id, .ThemeId = out.selected.theme.Base.Id, .FilePath = *path, .FileName = *name});
    }
    return out;
  }

  Result<FoundTheme> GetTheme(const Ctx& ctx, std::uint64_t theme_id) override {
    auto r = first_theme(ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM theme WHERE id = ? ORDER BY id LIMIT 1", kThemeColumns),
        {id_value(theme_id)}));
    if (!r) return fail_wrap(r.error(), "theme_repo repo GetTheme First failed");
    return r;
  }

  Result<FoundTheme> GetThemeForUpdate(const Ctx& ctx, std::uint64_t theme_id) override {
    // Reading and then calling UpdateTheme in one transaction keeps a second caller of this method
    // from reading the old row in between.
    auto r = first_theme(ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM theme WHERE id = ? ORDER BY id LIMIT 1 FOR UPDATE", kThemeColumns),
        {id_value(theme_id)}));
    if (!r) return fail_wrap(r.error(), "theme_repo repo GetThemeForUpdate First failed");
    return r;
  }

  // Runs two statements, a count over the filter and then the page itself. Limit and offset are
  // added after the count is made, so with 4 matching themes and Limit 2 the page has 2 rows and
  // total is 4. An offset past the end gives no rows but still the total.
  Result<ListViewPage> ListView(const Ctx& ctx, const QueryListViewParams& params) override {
    db_connector::Query query("view_theme");
    query = db_connector::ILikeByKey(query, "search", params.Search);
    // The ordering is checked before any statement: only the listed columns and directions reach the SQL.
    auto ordered = db_connector::OrderByColumn(query.select(kViewColumns), params.OrderBy, params.OrderDirection,
                                               ListViewColumns());
    if (!ordered) return fail_wrap(ordered.error(), "theme_repo repo ListView Find failed");

    // One handle serves both statements, so they run in the same transaction when the context
    // carries one.
    auto h = ex_->ExtractDB(ctx);
    auto counting = query.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), "theme_repo repo ListView Count failed");
    ListViewPage page;
    auto total = count->get<std::int64_t>("count");
    if (!total) return fail_wrap(total.error(), "theme_repo repo ListView Count failed");
    page.total = *total;

    // id breaks ties, so pages of equal sort keys neither repeat nor skip rows.
    auto sql = ordered->order("id").limit(params.Limit).offset(params.Offset).to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), "theme_repo repo ListView Find failed");
    auto rows = scan_all<models::ViewTheme>(*rs);
    if (!rows) return fail_wrap(rows.error(), "theme_repo repo ListView Find failed");
    page.rows = std::move(*rows);
    return page;
  }

  Status RemoveFonts(const Ctx& ctx, std::uint64_t theme_id) override {
    // Removing the fonts of a theme that has none is a success.
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM theme_font WHERE theme_id = ?", {id_value(theme_id)});
    if (!n) return fail_wrap(n.error(), "theme_repo repo RemoveFonts Delete failed");
    return {};
  }

  // This adds a row and leaves an earlier selection alone, so switching from theme 1 to theme 2
  // means calling DropSelectedTheme first. The readers take one selection row without an ordering,
  // so with two rows it would be open which theme they show.
  Status SaveAsSelectedTheme(const Ctx& ctx, std::uint64_t theme_id) override {
    auto n = ex_->ExtractDB(ctx).exec(
        ctx, "INSERT INTO theme_selected (theme_id) VALUES (?) ON CONFLICT (theme_id) DO NOTHING",
        {id_value(theme_id)});
    if (!n) return fail_wrap(n.error(), "theme_repo repo SaveAsSelectedTheme Save failed");
    return {};
  }

  // Passing a theme's own id lets it keep its name when saved: if theme 5 is called "Five", asking
  // with id 5 finds no row and gives false, while asking with id 0 gives true.
  Result<bool> ThemeNameAlreadyExists(const Ctx& ctx, std::uint64_t theme_id, const std::string& name) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT 1 FROM theme WHERE id <> ? AND name = ? LIMIT 1",
                                        {id_value(theme_id), name});
    if (!rs) return fail_wrap(rs.error(), "theme_repo repo ThemeNameAlreadyExists First failed");
    return !rs->empty();
  }

  Status UpdateTheme(const Ctx& ctx, const models::Theme& theme) override {
    Params p = written_values(theme);
    // The id goes last because it fills the fourteenth placeholder, in the WHERE clause, after the
    // thirteen written values.
    p.push_back(id_value(theme.Base.Id));
    auto n = ex_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE theme SET update_date = now(), name = ?, description = ?, system_name = ?, owner_id = ?,"
        " storage_dir_path = ?, css = ?, css_file_path = ?, javascript = ?, javascript_file_path = ?,"
        " icon_file_path = ?, icon_file_name = ?, logo_file_path = ?, logo_file_name = ? WHERE id = ?",
        p);
    if (!n) return fail_wrap(n.error(), "theme_repo repo UpdateTheme Save failed");
    // An id that names no row changes nothing and still counts as success; a caller that must know
    // reads the theme first.
    return {};
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::theme_repo
