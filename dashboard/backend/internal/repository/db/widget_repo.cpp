/*
 * Stores widgets and answers queries about them, by component, layer or project. Most reads load
 * their rows into memory, but the placements of a project are streamed through an iterator that
 * owns an open cursor. Each operation takes its handle from the extractor by context, so it runs
 * inside the caller's transaction when there is one. List and Count share one filter builder,
 * which also accepts a ready-made condition such as the one QueryWidgetsByLayer returns.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

// Becomes part of the error texts, as in "repository widgetRepo Get First failed", which the tests
// compare word for word.
constexpr const char* kImpl = "widgetRepo";

// The conditions narrow each other, while Search alone accepts a hit in either name or
// description: "sales" finds a widget called "Sales" and one described as "sales of 500". An unset
// id list adds no filter, but a set and empty one matches no row.
Query list_query(const WidgetListParams& p) {
  Query q("widget");
  q = ::db_connector::ILikeByKey(q, "name", p.Name);
  q = ::db_connector::ILikeByKey(q, "description", p.Description);
  q = ::db_connector::SearchByKeys(Query("widget"), q, p.Search, {"name", "description"});
  if (p.query) q = q.where(*p.query);
  q = ::db_connector::InByKey(q, "id", p.IncludeIDs);
  return q;
}

// The widgets of a project's placements, read a page at a time.
class iterator final : public Iterator<models::Widget> {
 public:
  explicit iterator(std::unique_ptr<::db_connector::tx::RowCursor> rows) : rows_(std::move(rows)) {}
  // A destructor cannot report the status, so a caller who wants to see a close error must call
  // Close first.
  ~iterator() override { (void)Close(); }

  Status Close() override {
    if (!rows_) return {};
    auto st = rows_->Close();
    // The cursor is dropped before its status is looked at, so a second Close, including the one
    // from the destructor, does nothing and succeeds.
    rows_.reset();
    if (!st) return std::unexpected(st.error().wrap("repository iterator Close Close failed"));
    return {};
  }

  bool Next() override {
    // After a failed read the iterator ends: Value answered the error, Close is what remains.
    if (!rows_ || error_) return false;
    // A failed read still returns true, so that a plain loop of Next and Value meets the error in
    // Value; the following Next returns false. Returning false at once would look like a normal
    // end of the rows.
    auto r = rows_->Next();
    if (!r) {
      error_ = r.error();
      current_ = nullptr;
      return true;  // Value answers the error
    }
    current_ = *r;
    return current_ != nullptr;
  }

  Result<models::Widget> Value() override {
    if (error_) return std::unexpected(error_->wrap("repository iterator Value failed"));
    // Reached when Value is called before the first Next or after the rows have run out.
    if (!current_) return ::tools::platform::fail("repository iterator Value failed: no current row");
    models::Widget w;
    // The column set refers to the fields of w, so scanning the row into it fills w.
    WidgetCols cols{w};
    KV_CHECK_WRAP(::db_connector::scan_row(*current_, cols), "repository iterator Value failed");
    return w;
  }

 private:
  std::unique_ptr<::db_connector::tx::RowCursor> rows_;
  const ::tools::db::Row* current_ = nullptr;
  std::optional<Error> error_;
};

class widgetRepo final : public WidgetRepo {
 public:
  explicit widgetRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, const std::string& name) override {
    // The name is compared exactly, not by pattern. Pass the widget's own id when renaming, so
    // that it does not collide with itself, or 0 for a new widget.
    auto n = count(ctx, db_->ExtractDB(ctx), Query("widget").where("id <> ? AND name = ?", {skip_id, name}));
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "AlreadyExists", "Count"));
    return *n > 0;
  }

  Result<std::int64_t> Count(const UserContext& ctx, const WidgetListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), list_query(p)), wrap_text(kImpl, "Count", "Count"));
  }

  Status Create(const UserContext& ctx, models::Widget& widget) override {
    widget.create_date = widget.update_date = ::tools::types::UTCTime::now();
    WidgetCols cols{widget};
    auto id = insert_one(ctx, db_->ExtractDB(ctx), "widget", cols);
    if (!id) return std::unexpected(wrap(check_constraint(id.error()), kImpl, "Create", "Create"));
    widget.id = *id;
    return {};
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    return delete_ids(ctx, db_->ExtractDB(ctx), "widget", ids, kImpl);
  }

  Result<models::Widget> Get(const UserContext& ctx, std::uint64_t id) override {
    return get_by_id<models::Widget, WidgetCols>(ctx, db_->ExtractDB(ctx), "widget", id, kImpl, "Get");
  }

  Result<std::vector<EntityInfo>> GetByComponentId(const Ctx& ctx, std::uint64_t component_id) override {
    auto rs = db_->ExtractDB(ctx).query(ctx, "SELECT id, name FROM widget WHERE component_id = ?", {component_id});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "GetByComponentId", "Scan"));
    return scan_all<EntityInfo>(*rs);
  }

  Result<std::unique_ptr<Iterator<models::Widget>>> IterateByProject(const UserContext& ctx,
                                                                     std::uint64_t project_id) override {
    // The join yields one row per placement, so a widget placed twice in the project comes out
    // twice. Selecting w.* keeps the columns of the joined tables out of the scan. The cursor
    // moves into the iterator and stays open until that is closed or destroyed.
    auto rows = ::db_connector::tx::RowCursor::Open(ctx, db_->ExtractDB(ctx),
                                                    "SELECT w.* FROM widget w "
                                                    "JOIN settings_item s ON s.widget_id = w.id "
                                                    "JOIN layer l ON l.id = s.layer_id WHERE l.project_id = ?",
                                                    {project_id});
    if (!rows) return std::unexpected(rows.error().wrap("repository widgetRepo IterateByProject Rows failed"));
    return std::unique_ptr<Iterator<models::Widget>>(new iterator(std::move(*rows)));
  }

  Result<std::vector<models::Widget>> List(const UserContext& ctx, const WidgetListParams& p, OptInt limit,
                                           OptInt offset) override {
    Query q = ::db_connector::OrderBy(list_query(p), p.OrderBy, p.OrderDirection);
    // An unset limit or offset adds no clause, while a limit of 0 is set and is passed on.
    if (limit) q = q.limit(*limit);
    if (offset) q = q.offset(*offset);
    auto rs = find(ctx, db_->ExtractDB(ctx), q);
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "List", "Find"));
    return KV_TRY_WRAP((scan_cols<models::Widget, WidgetCols>(*rs)), wrap_text(kImpl, "List", "Find"));
  }

  // Builds a condition and runs nothing; hand it to List or Count through the query field. Because
  // it tests the id with IN, a widget placed twice on the layer is still listed once.
  Query QueryWidgetsByLayer(const UserContext&, std::uint64_t layer_id) override {
    return Query("widget").where(
        "id IN (SELECT w.id FROM widget w JOIN settings_item s ON s.widget_id = w.id WHERE s.layer_id = ?)",
        {layer_id});
  }

  Status Update(const UserContext& ctx, const models::Widget* widget, const UpdateWidgetData& data) override {
    // Only the id of the widget is read. The new values come from data, and the caller's object
    // keeps its old ones.
    if (!widget || widget->id == 0)
      return std::unexpected(
          ::tools::server_errors::InternalServerError("invalid widget model", malformed_request()).error());
    // View options that convert to a string are rebound as bytes, so the parameter is sent as
    // binary data and not as text. Other values, such as a null, pass through unchanged.
    auto view = data.ViewOptions.to_db();
    ::tools::db::Value view_bytes = view;
    if (auto* t = view.get_if<std::string>()) view_bytes = ::tools::db::Value::bytes(*t);
    // The values are bound by position, ten for ten placeholders, with the id last; a new column
    // needs its value at the same place in the list. All fields are written, so one left empty in
    // data clears the stored text.
    auto r = db_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE widget SET name = ?, description = ?, name_alignment = ?, description_alignment = ?, "
        "data_options = ?, view_options = ?, component_id = ?, component_changed = ?, update_date = ? WHERE id = ?",
        {data.Name, data.Description, data.NameAlignment, data.DescriptionAlignment,
         models::DataOptions{data.DataOptions}.to_db(), view_bytes, ::tools::db::Value(data.ComponentID),
         data.ComponentChanged, KV_TRY(::tools::types::UTCTime::now().to_db()), widget->id});
    if (!r) return std::unexpected(wrap(check_constraint(r.error()), kImpl, "Update", "Updates"));
    return {};
  }

  // Marks every widget that uses the component. A component without widgets is no error.
  Status UpdateComponentChanged(const UserContext& ctx, std::uint64_t component_id) override {
    auto r = db_->ExtractDB(ctx).exec(ctx,
                                      "UPDATE widget SET component_changed = true, update_date = ? "
                                      "WHERE component_id = ?",
                                      {KV_TRY(::tools::types::UTCTime::now().to_db()), component_id});
    if (!r) return std::unexpected(wrap(r.error(), kImpl, "UpdateComponentChanged", "Update"));
    return {};
  }

 private:
  ExtractorPtr db_;
};

}  // namespace

std::shared_ptr<WidgetRepo> NewWidgetRepo(ExtractorPtr db) { return std::make_shared<widgetRepo>(std::move(db)); }

}  // namespace dashboard::internal::repository::db
