/*
 * Reads and writes settings items, their bindings, and the tables that link items or widgets to
 * the columns they use. Repository methods take their connection from the context through the
 * extractor, while the two filter synchronizer callbacks run on the connection handed to them.
 * Items and bindings are written through the column lists of rows.hpp; the two column link
 * repositories share free functions that take table and owner column from a ColumnIndex. Database
 * errors are mostly wrapped with the repository and operation name, and an update that matches no
 * row becomes a not-found error. The classes stay private to this file and are created by the
 * factory functions at the end.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

constexpr const char* kItemImpl = "settingsItemRepo";

// The items linked to a saved filter.
constexpr const char* kLinkedItems =
    "SELECT settings_item_id FROM entity_settings_item WHERE entity_type = 'filter' AND entity_id = ?";

// Settings items, plus the callbacks that carry changes of a saved filter into the items linked to
// it.
class settingsItemRepo final : public SettingsItemRepo {
 public:
  explicit settingsItemRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  // Returns the item together with its layer, using one query for each. A missing layer row is not
  // an error: the second half of the pair is then a default Layer, so callers that need the layer
  // have to check it.
  Result<std::pair<models::SettingsItem, models::Layer>> Get(const UserContext& ctx, std::uint64_t id) override {
    DB db = db_->ExtractDB(ctx);
    std::pair<models::SettingsItem, models::Layer> out;
    out.first = KV_TRY((get_by_id<models::SettingsItem, ItemCols>(ctx, db, "settings_item", id, kItemImpl, "Get")));
    auto lrs = db.query(ctx, "SELECT * FROM layer WHERE id = ?", {out.first.layer_id});
    if (!lrs) return std::unexpected(wrap(lrs.error(), kItemImpl, "Get", "First"));
    if (!lrs->rows.empty()) {
      LayerCols lc{out.second};
      KV_CHECK_WRAP(::db_connector::scan_row(lrs->rows.front(), lc), wrap_text(kItemImpl, "Get", "First"));
    }
    return out;
  }

  // The returned callback captures nothing, so it can outlive this repository and takes part in
  // whatever transaction is open on the connection it gets. It finds the items through
  // entity_settings_item, so it has to run while the links of the filter still exist. A filter
  // without linked items deletes nothing and succeeds.
  FilterDeleteCallback SynchronizerDeleteFilter() override {
    return [](const Ctx& ctx, ::tools::db::Conn& db, std::uint64_t filter_id) -> Status {
      KV_CHECK(db.exec(ctx, fmt::format("DELETE FROM settings_item WHERE id IN ({})", kLinkedItems), {filter_id}));
      return {};
    };
  }

  // The returned callback uses only the id from value. The content is read again from
  // filter_read_only, so that row must already hold the new state when the callback runs. Like the
  // delete callback, it captures nothing and uses the caller's connection.
  FilterUpdateCallback SynchronizerUpdateFilter() override {
    return [](const Ctx& ctx, ::tools::db::Conn& db, const nlohmann::json& value, const nlohmann::json&) -> Status {
      // find needs an object, so any other JSON value takes the end() branch and gets the same
      // error as an object without an id.
      auto it = value.is_object() ? value.find("id") : value.end();
      if (it == value.end())
        return ::tools::platform::fail("repository settingsItemRepo SynchronizerUpdateFilter id doesnt exist in value");
      std::uint64_t id = 0;
      // get throws when the id is not a number, for example the text "7"; the catch turns that
      // into a Status so no exception leaves the callback.
      try {
        id = it->get<std::uint64_t>();
      } catch (const std::exception& e) {
        return ::tools::platform::fail(
            fmt::format("repository settingsItemRepo SynchronizerUpdateFilter id is not a number: {}", e.what()));
      }
      models::Filter filter;
      auto row = db.query_row(ctx, "SELECT * FROM filter_read_only WHERE id = ?", {id});
      // The lambda keeps the FilterCols wrapper alive just for the scan and brings both failures,
      // the query and the scan, into one Status that is wrapped once below.
      Status scanned = row ? [&]() -> Status {
        FilterCols cols{filter};
        return ::db_connector::scan_row(*row, cols);
      }()
          : Status(std::unexpected(row.error()));
      if (!scanned)
        return std::unexpected(scanned.error().wrap(
            fmt::format("repository settingsItemRepo SynchronizerUpdateFilter First filter {} failed", id)));
      std::string merged;
      // The dates are removed so that the merge does not write the filter's dates into the item
      // payloads. dump throws on text that is not valid UTF-8, hence the try block.
      try {
        nlohmann::ordered_json j = filter;
        j.erase("create_date");
        j.erase("update_date");
        merged = j.dump();
      } catch (const std::exception& e) {
        return std::unexpected(::tools::platform::Error(e.what()).wrap(
            "repository settingsItemRepo SynchronizerUpdateFilter MarshalJSON failed"));
      }
      // The jsonb operator || merges top-level keys only: {"a": 1, "b": 2} || {"b": 3} gives {"a":
      // 1, "b": 3}, and a nested object is replaced as a whole. Keys found only in the payload
      // survive. An item takes part only if its payload has dont_override set to false; when the
      // key is missing, ->> yields NULL and the row is skipped. The parameters follow the order of
      // the placeholders, the JSON first and the filter id second.
      KV_CHECK(db.exec(ctx,
                       fmt::format("UPDATE settings_item SET payload = payload || ?::jsonb WHERE id IN ({}) "
                                   "AND payload->>'dont_override' = 'false'",
                                   kLinkedItems),
                       {merged, id}));
      return {};
    };
  }

  // The id argument wins over the one inside item. Both id and update_date are set on the caller's
  // object before the statement, so they stay changed even when the update fails.
  Status Update(const UserContext& ctx, std::uint64_t id, models::SettingsItem& item) override {
    item.id = id;
    item.update_date = ::tools::types::UTCTime::now();
    ItemCols cols{item};
    auto n = update_one(ctx, db_->ExtractDB(ctx), "settings_item", cols, id);
    if (!n) return std::unexpected(wrap(n.error(), kItemImpl, "Update", "Save"));
    if (*n == 0) return std::unexpected(not_found());
    return {};
  }

 private:
  ExtractorPtr db_;
};

// Saves bindings; the id tells whether a binding is new or already stored.
class settingsBindingRepo final : public SettingsBindingRepo {
 public:
  explicit settingsBindingRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  // Bindings with id 0 are collected and inserted together, the others are updated one by one. For
  // ids {5, 0, 7} it updates 5, updates 7, then inserts the middle one. An id that matches no row
  // stops the call with not found before anything is inserted. All share one timestamp, and
  // create_date is set for new bindings alone.
  Status Create(const UserContext& ctx, std::vector<models::SettingsBinding>& bindings) override {
    if (bindings.empty()) return {};
    DB db = db_->ExtractDB(ctx);
    auto now = ::tools::types::UTCTime::now();
    // Holds references into bindings, which is how the new ids get back to the caller; bindings
    // must not be resized while this is in use.
    std::vector<BindingCols> fresh;
    for (auto& b : bindings) {
      b.update_date = now;
      if (b.id == 0) {
        b.create_date = now;
        fresh.push_back(BindingCols{b});
        continue;
      }
      BindingCols cols{b};
      auto n = update_one(ctx, db, "settings_binding", cols, b.id);
      if (!n) return std::unexpected(wrap(n.error(), "settingsBindingRepo", "Create", "Save"));
      if (*n == 0) return std::unexpected(not_found());
    }
    if (fresh.empty()) return {};
    auto ids = insert_many(ctx, db, "settings_binding", fresh, false);
    if (!ids) return std::unexpected(wrap(ids.error(), "settingsBindingRepo", "Create", "Create"));
    // Matches ids to bindings by position, so insert_many has to return one id per row in the
    // order of fresh.
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i].b.id = (*ids)[i];
    return {};
  }

 private:
  ExtractorPtr db_;
};

// The column index rows of settings items or widgets: one implementation, two tables.
struct ColumnIndex {
  // Repository name used in the wrapped errors.
  std::string impl;
  // Table and owner go into the SQL as text because identifiers cannot be bound as parameters;
  // both are set from literals in the repositories below.
  std::string table;
  std::string owner;  // settings_item_id or widget_id
};

// The three vectors are parallel: entry i of each forms one row, so datasets and columns must be
// at least as long as owners. Rows go out in batches of kRowsPerInsert with three parameters each,
// which bounds the parameter count of a statement. Two rows give "(?, ?, ?), (?, ?, ?)" and six
// parameters. Each batch is its own statement, so undoing earlier batches after a failure is up to
// the surrounding transaction.
Status index_create(const Ctx& ctx, const DB& db, const ColumnIndex& ix, const std::vector<std::uint64_t>& owners,
                    const std::vector<std::uint64_t>& datasets, const std::vector<std::uint64_t>& columns) {
  if (owners.empty()) return {};
  for (size_t start = 0; start < owners.size(); start += kRowsPerInsert) {
    size_t end = std::min(owners.size(), start + kRowsPerInsert);
    std::string sql = fmt::format("INSERT INTO {} ({}, dataset_id, column_id) VALUES ", ix.table, ix.owner);
    ::tools::db::Params params;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "(?, ?, ?)" : ", (?, ?, ?)";
      params.emplace_back(owners[i]);
      params.emplace_back(datasets[i]);
      params.emplace_back(columns[i]);
    }
    if (auto r = db.exec(ctx, sql, params); !r) return std::unexpected(wrap(r.error(), ix.impl, "Create", "Create"));
  }
  return {};
}

// where is placed in the statement as written, so it holds just fixed text with a ? for each entry
// of params. Deleting no row is a success.
Status index_delete(const Ctx& ctx, const DB& db, const ColumnIndex& ix, std::string_view op, std::string_view where,
                    const ::tools::db::Params& params) {
  auto r = db.exec(ctx, fmt::format("DELETE FROM {} WHERE {}", ix.table, where), params);
  if (!r) return std::unexpected(wrap(r.error(), ix.impl, op, "Delete"));
  return {};
}

// The query has no DISTINCT: an owner linked to the same column in two rows is selected twice.
Result<Ids> index_owners(const Ctx& ctx, const DB& db, const ColumnIndex& ix, std::string_view op,
                         std::uint64_t column_id) {
  auto rs = db.query(ctx, fmt::format("SELECT {} FROM {} WHERE column_id = ?", ix.owner, ix.table), {column_id});
  if (!rs) return std::unexpected(wrap(rs.error(), ix.impl, op, "Scan"));
  return KV_TRY_WRAP(scan_ids(*rs, ix.owner), wrap_text(ix.impl, op, "Scan"));
}

class settingsItemColumnRepo final : public SettingsItemColumnRepo {
 public:
  explicit settingsItemColumnRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  // Splits the rows into the three parallel lists that index_create expects, filled in one loop so
  // they have equal length.
  Status Create(const UserContext& ctx, const std::vector<models::SettingsItemColumn>& rows) override {
    Ids o, d, c;
    for (const auto& r : rows) {
      o.push_back(r.settings_item_id);
      d.push_back(r.dataset_id);
      c.push_back(r.column_id);
    }
    return index_create(ctx, db_->ExtractDB(ctx), ix_, o, d, c);
  }
  Status Delete(const UserContext& ctx, const Ids& ids) override {
    // Returns before a connection is requested, so an empty list costs no statement.
    if (ids.empty()) return {};
    return index_delete(ctx, db_->ExtractDB(ctx), ix_, "Delete", "settings_item_id = ANY(?::bigint[])",
                        {id_array(ids)});
  }
  Status DeleteByColumnId(const UserContext& ctx, std::uint64_t column_id) override {
    return index_delete(ctx, db_->ExtractDB(ctx), ix_, "DeleteByColumnId", "column_id = ?", {column_id});
  }
  Status DeleteByTableIdColumnId(const UserContext& ctx, std::uint64_t item_id, std::uint64_t column_id) override {
    return index_delete(ctx, db_->ExtractDB(ctx), ix_, "DeleteByTableIdColumnId",
                        "settings_item_id = ? AND column_id = ?", {item_id, column_id});
  }
  // The table ids here are settings item ids, the owner column of ix_.
  Result<Ids> GetTableIdsByColumnId(const UserContext& ctx, std::uint64_t column_id) override {
    return index_owners(ctx, db_->ExtractDB(ctx), ix_, "GetTableIdsByColumnId", column_id);
  }

 private:
  ExtractorPtr db_;
  ColumnIndex ix_{"SettingsItemColumnRepo", "settings_item_column", "settings_item_id"};
};

// The widget counterpart of settingsItemColumnRepo: the same shared functions, with widget_column
// as the table and widget_id as the owner.
class widgetColumnRepo final : public WidgetColumnRepo {
 public:
  explicit widgetColumnRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Status Create(const UserContext& ctx, const std::vector<models::WidgetColumn>& rows) override {
    Ids o, d, c;
    for (const auto& r : rows) {
      o.push_back(r.widget_id);
      d.push_back(r.dataset_id);
      c.push_back(r.column_id);
    }
    return index_create(ctx, db_->ExtractDB(ctx), ix_, o, d, c);
  }
  Status Delete(const UserContext& ctx, const Ids& ids) override {
    if (ids.empty()) return {};
    return index_delete(ctx, db_->ExtractDB(ctx), ix_, "Delete", "widget_id = ANY(?::bigint[])", {id_array(ids)});
  }
  Status DeleteByWidgetIdColumnId(const UserContext& ctx, std::uint64_t widget_id, std::uint64_t column_id) override {
    return index_delete(ctx, db_->ExtractDB(ctx), ix_, "DeleteByWidgetIdColumnId", "widget_id = ? AND column_id = ?",
                        {widget_id, column_id});
  }
  Result<Ids> GetWidgetIdsByColumnId(const UserContext& ctx, std::uint64_t column_id) override {
    return index_owners(ctx, db_->ExtractDB(ctx), ix_, "GetWidgetIdsByColumnId", column_id);
  }

 private:
  ExtractorPtr db_;
  ColumnIndex ix_{"widgetColumnRepo", "widget_column", "widget_id"};
};

}  // namespace

// The factories return the interface type. The constructors pass the extractor through NotNil, so
// that check happens on creation and not at the first query.
std::shared_ptr<SettingsItemRepo> NewSettingsItemRepository(ExtractorPtr db) {
  return std::make_shared<settingsItemRepo>(std::move(db));
}
std::shared_ptr<SettingsBindingRepo> NewSettingsBindingRepository(ExtractorPtr db) {
  return std::make_shared<settingsBindingRepo>(std::move(db));
}
std::shared_ptr<SettingsItemColumnRepo> NewSettingsItemColumnRepo(ExtractorPtr db) {
  return std::make_shared<settingsItemColumnRepo>(std::move(db));
}
std::shared_ptr<WidgetColumnRepo> NewWidgetColumnRepo(ExtractorPtr db) {
  return std::make_shared<widgetColumnRepo>(std::move(db));
}

}  // namespace dashboard::internal::repository::db
