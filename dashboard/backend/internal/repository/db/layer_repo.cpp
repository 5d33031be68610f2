/*
 * Stores a layer together with its settings items, their bindings, its display bindings and their
 * dependencies, and the links from filter items to saved filters. Reads fetch the parents first
 * and then each kind of child in one statement, matching them up by id in memory. Writes go from
 * parent to child too, because a child row needs the id its parent was given. Create opens a
 * transaction when the caller has none. Update replaces the children with several statements on
 * the handle it gets, so the caller must supply the transaction if the change is to be all or
 * nothing.
 */
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"
#include "dashboard/backend/internal/settings-item/settings_item.hpp"
#include "dashboard/backend/internal/settings-item/visitor/visitor.hpp"

namespace dashboard::internal::repository::db {

namespace {

constexpr const char* kImpl = "layerRepo";

// ProjectID 0 means layers of any project. Name and Search both look at the name column, so a
// layer has to match both when both are given.
Query list_conditions(const LayerListParams& p) {
  Query q("layer");
  if (p.ProjectID != 0) q = q.where("project_id = ?", {p.ProjectID});
  q = ::db_connector::ILikeByKey(q, "name", p.Name);
  q = ::db_connector::ILikeByKey(q, "name", p.Search);
  return q;
}

// The items of the layers (by id), then their bindings: one statement per kind.
Status load_items(const Ctx& ctx, const DB& db, std::vector<models::Layer>& layers) {
  Ids layer_ids;
  for (const auto& l : layers) layer_ids.push_back(l.id);
  // Done before the early returns, so a loaded layer without items has an empty list and not an
  // absent one.
  for (auto& l : layers) l.settings.emplace();
  if (layer_ids.empty()) return {};
  auto rs = KV_TRY(db.query(ctx, "SELECT * FROM settings_item WHERE layer_id = ANY(?::bigint[]) ORDER BY id",
                            {id_array(layer_ids)}));
  auto items = KV_TRY((scan_cols<models::SettingsItem, ItemCols>(rs)));
  if (items.empty()) return {};
  Ids item_ids;
  for (const auto& s : items) item_ids.push_back(s.id);
  auto brs =
      KV_TRY(db.query(ctx, "SELECT * FROM settings_binding WHERE settings_item_id = ANY(?::bigint[]) ORDER BY id",
                      {id_array(item_ids)}));
  auto bindings = KV_TRY((scan_cols<models::SettingsBinding, BindingCols>(brs)));
  std::unordered_map<std::uint64_t, models::SettingsItem*> by_id;
  // The map points into items, so the vector must not grow or shrink while the bindings are handed
  // out.
  for (auto& s : items) by_id[s.id] = &s;
  // This has to come before the items are moved into their layers, since by_id still points at the
  // elements of items. The rows were read in id order, so each item's bindings keep that order.
  for (auto& b : bindings)
    if (auto it = by_id.find(b.settings_item_id); it != by_id.end()) it->second->bindings.push_back(std::move(b));
  std::unordered_map<std::uint64_t, models::Layer*> layer_by_id;
  for (auto& l : layers) layer_by_id[l.id] = &l;
  // With layers 3 and 5 and items 10 (layer 5), 11 (layer 3) and 12 (layer 5), layer 3 gets 11 and
  // layer 5 gets 10 and 12, in that order.
  for (auto& s : items)
    if (auto it = layer_by_id.find(s.layer_id); it != layer_by_id.end()) it->second->settings->push_back(std::move(s));
  return {};
}

// Works on one layer and is called by Get; List does not load display bindings.
Status load_display_bindings(const Ctx& ctx, const DB& db, models::Layer& layer) {
  auto rs = KV_TRY(db.query(ctx, "SELECT * FROM settings_display_binding WHERE layer_id = ? ORDER BY id", {layer.id}));
  layer.display_bindings = KV_TRY((scan_cols<models::SettingsDisplayBinding, DisplayBindingCols>(rs)));
  if (layer.display_bindings.empty()) return {};
  Ids ids;
  for (const auto& b : layer.display_bindings) ids.push_back(b.id);
  auto drs = KV_TRY(db.query(ctx,
                             "SELECT * FROM settings_display_binding_dependency "
                             "WHERE settings_display_binding_id = ANY(?::bigint[]) ORDER BY id",
                             {id_array(ids)}));
  auto deps = KV_TRY((scan_cols<models::SettingsDisplayBindingDependency, DependencyCols>(drs)));
  std::unordered_map<std::uint64_t, models::SettingsDisplayBinding*> by_id;
  // Points at the bindings already stored in the layer, so the dependencies land directly in the
  // caller's model.
  for (auto& b : layer.display_bindings) by_id[b.id] = &b;
  for (auto& d : deps)
    if (auto it = by_id.find(d.settings_display_binding_id); it != by_id.end())
      it->second->dependencies.push_back(std::move(d));
  return {};
}

// The layer's items (each with its bindings) and display bindings (each with its dependencies), written
// under the layer's id with multi-row inserts.
Status write_children(const Ctx& ctx, const DB& db, models::Layer& layer) {
  // One moment serves all rows of this write, so items and bindings written together carry the
  // same update date.
  auto now = ::tools::types::UTCTime::now();
  if (layer.settings && !layer.settings->empty()) {
    auto& items = *layer.settings;
    for (auto& s : items) {
      s.layer_id = layer.id;
      // Update deletes and inserts the items again, so a create date that came with the record is
      // kept; a zero date marks a new item.
      s.create_date = s.create_date.is_zero() ? now : s.create_date;
      s.update_date = now;
    }
    auto cols = cols_of<ItemCols>(items);
    // The ids come back in the order of the items, so ids[i] belongs to items[i]. An item that
    // carries an id keeps it, and one with id 0 gets a new one.
    auto ids = KV_TRY(insert_many(ctx, db, "settings_item", cols, true));
    // Pointers to the bindings of all items, so that one insert covers them and the new ids can be
    // written back. Items with 2, 0 and 1 bindings give three pointers, and the third id goes to
    // the third item's binding.
    std::vector<models::SettingsBinding*> bindings;
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].id = ids[i];
      for (auto& b : items[i].bindings) {
        // Just the owning item is set here. The item at the other end, bind_settings_item_id, is
        // written as the record has it, so it must already name the right item.
        b.settings_item_id = ids[i];
        b.create_date = b.create_date.is_zero() ? now : b.create_date;
        b.update_date = now;
        bindings.push_back(&b);
      }
    }
    if (!bindings.empty()) {
      std::vector<BindingCols> bcols;
      bcols.reserve(bindings.size());
      for (auto* b : bindings) bcols.push_back(BindingCols{*b});
      auto bids = KV_TRY(insert_many(ctx, db, "settings_binding", bcols, true));
      for (size_t i = 0; i < bindings.size(); ++i) bindings[i]->id = bids[i];
    }
  }
  if (!layer.display_bindings.empty()) {
    for (auto& b : layer.display_bindings) {
      // Display bindings and their dependencies get new ids on every write, so ids kept from an
      // earlier read no longer hold after an update.
      b.id = 0;
      b.layer_id = layer.id;
    }
    auto cols = cols_of<DisplayBindingCols>(layer.display_bindings);
    auto ids = KV_TRY(insert_many(ctx, db, "settings_display_binding", cols, false));
    std::vector<models::SettingsDisplayBindingDependency*> deps;
    // The dependencies can be prepared only now, because each row needs the id its display binding
    // has just been given.
    for (size_t i = 0; i < ids.size(); ++i) {
      auto& b = layer.display_bindings[i];
      b.id = ids[i];
      for (auto& d : b.dependencies) {
        d.id = 0;
        d.settings_display_binding_id = b.id;
        deps.push_back(&d);
      }
    }
    if (!deps.empty()) {
      std::vector<DependencyCols> dcols;
      dcols.reserve(deps.size());
      for (auto* d : deps) dcols.push_back(DependencyCols{*d});
      auto dids = KV_TRY(insert_many(ctx, db, "settings_display_binding_dependency", dcols, false));
      for (size_t i = 0; i < deps.size(); ++i) deps[i]->id = dids[i];
    }
  }
  return {};
}

// An item id the record carries must be one of the layer's own items: another layer's item would be
// moved, and an id the sequence has not given yet would make a later insert fail.
Status check_item_ids(const models::Layer& layer, const std::unordered_set<std::uint64_t>& own) {
  // An item with id 0 is new and passes. With own items 4 and 5, the ids 0 and 4 pass and 9 fails;
  // the first id that fails ends the check.
  if (!layer.settings) return {};
  for (const auto& s : *layer.settings)
    if (s.id != 0 && !own.contains(s.id))
      return ::tools::platform::fail(fmt::format("settings item {} is not an item of layer {}", s.id, layer.id));
  return {};
}

// The links of filter items that name a saved filter; an item that names none has no link.
class filterLinks final : public settings_item::Visitor {
 public:
  explicit filterLinks(DB db) : links_(std::move(db)) {}
  Status VisitFilter(const Ctx& ctx, const settings_item::Filter& filter, std::uint64_t item_id) override {
    return filter.id == 0 ? Status{} : links_.VisitFilter(ctx, filter, item_id);
  }
  // A table item names no saved filter, so it is accepted with nothing to write.
  Status VisitTable(const Ctx&, const settings_item::Table&, std::uint64_t) override { return {}; }

 private:
  // Does the actual writing of links; the class around it only decides which items reach it.
  settings_item::visitor::onCreate links_;
};

// The filter links of the layer's filter items, on the handle the items were written with.
Status write_filter_links(const Ctx& ctx, const DB& db, const models::Layer& layer,
                          const ::tools::logging::Logger* log) {
  if (!layer.settings) return {};
  filterLinks visitor(db);
  // The item's id goes into the link, so the items must have been inserted, and given their ids,
  // before this runs.
  for (const auto& s : *layer.settings) {
    auto acceptor = settings_item::NewSchema(&s, log);
    // An item for which no schema can be made is passed over: it stays saved but gets no link, and
    // the rest of the layer is still handled.
    if (!acceptor) continue;
    KV_CHECK(acceptor->Accept(ctx, visitor, s.id));
  }
  return {};
}

class layerRepo final : public LayerRepo {
 public:
  layerRepo(ExtractorPtr db, std::shared_ptr<const ::tools::logging::Logger> log)
      : db_(::tools::di::NotNil(std::move(db))), log_(::tools::di::NotNil(std::move(log))) {}

  Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, std::uint64_t project_id,
                             const std::string& name) override {
    // Names are compared within one project, so two projects may each have a layer called Main.
    auto n = count(ctx, db_->ExtractDB(ctx),
                   Query("layer").where("id <> ? AND project_id = ? AND name = ?", {skip_id, project_id, name}));
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "AlreadyExists", "Count"));
    return *n > 0;
  }

  Result<std::int64_t> Count(const UserContext& ctx, const LayerListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), list_conditions(p)), wrap_text(kImpl, "Count", "Count"));
  }

  Status Create(const UserContext& ctx, models::Layer& layer) override {
    DB db = db_->ExtractDB(ctx);
    // A new layer owns no items yet, so the set is empty and any carried id other than 0 fails
    // before a row is written.
    KV_CHECK_WRAP(check_item_ids(layer, {}), wrap_text(kImpl, "Create", "Create"));
    layer.create_date = layer.update_date = ::tools::types::UTCTime::now();
    LayerCols cols{layer};
    // One write: the layer and its children together, in the caller's transaction or one of its own.
    auto write = [&](const DB& h) -> Status {
      // The layer's id must be set first, since write_children copies it into the items and
      // display bindings.
      layer.id = KV_TRY(insert_one(ctx, h, "layer", cols));
      KV_CHECK(write_children(ctx, h, layer));
      return write_filter_links(ctx, h, layer, log_.get());
    };
    // Inside a caller's transaction the rows simply join it, and the caller decides on commit or
    // rollback. Otherwise a connection is held for a new transaction and lent out as a DB handle.
    // The write must use that handle h and not db, or its statements would not be sure to run in
    // the transaction. After a failure the model may still hold ids of rows that were rolled back.
    Status st = db.is_transaction() ? write(db) : db.with_conn(ctx, [&](::tools::db::Conn& c) {
      return c.transaction(ctx, [&](::tools::db::Conn& tc) { return write(DB::borrow(tc)); });
    });
    if (!st) return std::unexpected(wrap(st.error(), kImpl, "Create", "Create"));
    return {};
  }

  Status CreateBindings(const UserContext& ctx, std::vector<models::SettingsDisplayBinding>& bindings) override {
    // Unlike write_children this does not fill in layer_id, so each binding must arrive with the
    // id of a saved layer.
    if (bindings.empty()) return {};
    DB db = db_->ExtractDB(ctx);
    auto cols = cols_of<DisplayBindingCols>(bindings);
    for (auto& b : bindings) b.id = 0;
    auto ids = insert_many(ctx, db, "settings_display_binding", cols, false);
    if (!ids) return std::unexpected(wrap(ids.error(), kImpl, "CreateBindings", "Create"));
    // Collected over all bindings so that a single insert writes them, once the bindings' own ids
    // are known.
    std::vector<DependencyCols> deps;
    for (size_t i = 0; i < bindings.size(); ++i) {
      bindings[i].id = (*ids)[i];
      for (auto& d : bindings[i].dependencies) {
        d.settings_display_binding_id = bindings[i].id;
        deps.push_back(DependencyCols{d});
      }
    }
    if (deps.empty()) return {};
    auto dids = insert_many(ctx, db, "settings_display_binding_dependency", deps, false);
    if (!dids) return std::unexpected(wrap(dids.error(), kImpl, "CreateBindings", "Create"));
    for (size_t i = 0; i < deps.size(); ++i) deps[i].d.id = (*dids)[i];
    return {};
  }

  Status Delete(const UserContext& ctx, std::uint64_t id) override {
    // The number of deleted rows is not looked at, so deleting a layer that is already gone
    // succeeds.
    auto r = db_->ExtractDB(ctx).exec(ctx, "DELETE FROM layer WHERE id = ?", {id});
    if (!r) return std::unexpected(wrap(r.error(), kImpl, "Delete", "Delete"));
    return {};
  }

  Result<models::Layer> Get(const UserContext& ctx, std::uint64_t id) override {
    DB db = db_->ExtractDB(ctx);
    std::vector<models::Layer> layers;
    // load_items takes a list, so the single layer is read into a list of one and moved out at the
    // end.
    layers.push_back(KV_TRY((get_by_id<models::Layer, LayerCols>(ctx, db, "layer", id, kImpl, "Get"))));
    KV_CHECK_WRAP(load_items(ctx, db, layers), wrap_text(kImpl, "Get", "First"));
    KV_CHECK_WRAP(load_display_bindings(ctx, db, layers[0]), wrap_text(kImpl, "Get", "First"));
    // The move is spelled out because return moves a local variable by itself but would copy an
    // element of a vector.
    return std::move(layers[0]);
  }

  Result<std::uint64_t> GetProjectID(const UserContext& ctx, std::uint64_t layer_id) override {
    auto rs = KV_TRY(db_->ExtractDB(ctx).query(ctx, "SELECT project_id FROM layer WHERE id = ?", {layer_id}));
    // A missing layer and a layer without a project both give 0 and no error, so callers must read
    // 0 as no project.
    if (rs.rows.empty()) return std::uint64_t{0};
    auto v = KV_TRY(rs.rows.front().get_opt<std::uint64_t>("project_id"));
    return v.value_or(0);
  }

  Status UpdateOrder(const UserContext& ctx, std::uint64_t id, std::int64_t order) override {
    // Touches this one row and does not shift the neighbours, so a caller that reorders a project
    // has to set the number of each layer that moves.
    auto n =
        db_->ExtractDB(ctx).exec(ctx, "UPDATE layer SET \"order\" = ?, update_date = now() WHERE id = ?", {order, id});
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "UpdateOrder", "Save"));
    if (*n == 0) return std::unexpected(not_found());
    return {};
  }

  Result<std::vector<models::Layer>> List(const UserContext& ctx, const LayerListParams& p, OptInt limit,
                                          OptInt offset) override {
    DB db = db_->ExtractDB(ctx);
    Query q = list_conditions(p);
    // A sort field counts only together with a direction. OrderBy "name" with an empty direction
    // therefore falls back to the layers' own ascending order.
    if (!p.OrderBy.empty() && !p.OrderDirection.empty()) {
      // "order" is a reserved word: only its quoted form reaches the statement.
      if (p.OrderBy == "order")
        q = q.order(::db_connector::to_lower(p.OrderDirection) == "desc" ? "\"order\" DESC" : "\"order\" ASC");
      else q = ::db_connector::OrderBy(q, p.OrderBy, p.OrderDirection);
    } else {
      q = q.order("\"order\" ASC");
    }
    if (limit) q = q.limit(*limit);
    if (offset) q = q.offset(*offset);
    auto rs = find(ctx, db, q);
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "List", "Find"));
    auto layers = KV_TRY_WRAP((scan_cols<models::Layer, LayerCols>(*rs)), wrap_text(kImpl, "List", "Find"));
    // Runs after the page has been cut, so items are read just for the layers that are returned.
    KV_CHECK_WRAP(load_items(ctx, db, layers), wrap_text(kImpl, "List", "Find"));
    return layers;
  }

  Status LockProject(const UserContext& ctx, std::uint64_t project_id) override {
    // The row lock lasts until the transaction ends, so callers that lock the same project take
    // turns. It needs a surrounding transaction; without one the lock is gone as soon as the
    // statement finishes.
    auto rs = db_->ExtractDB(ctx).query(ctx, "SELECT id FROM project WHERE id = ? FOR UPDATE", {project_id});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "LockProject", "Find"));
    if (rs->rows.empty()) return std::unexpected(not_found());
    return {};
  }

  Status ReplaceFilterLinks(const UserContext& ctx, const models::SettingsItem& item) override {
    DB db = db_->ExtractDB(ctx);
    // Old links go first, so an item that now names another filter, or none, does not keep the
    // link to the former one.
    auto r = db.exec(ctx, "DELETE FROM entity_settings_item WHERE entity_type = 'filter' AND settings_item_id = ?",
                     {item.id});
    if (!r) return std::unexpected(wrap(r.error(), kImpl, "ReplaceFilterLinks", "Delete"));
    // write_filter_links walks a layer, so the item is put into a temporary one that is never
    // saved. Its id stays 0, which does no harm because the links use the item's id.
    models::Layer one;
    one.settings.emplace().push_back(item);
    KV_CHECK_WRAP(write_filter_links(ctx, db, one, log_.get()), wrap_text(kImpl, "ReplaceFilterLinks", "Accept"));
    return {};
  }

  Result<std::map<std::uint64_t, std::uint64_t>> FilterDatasets(const UserContext& ctx,
                                                                const Ids& filter_ids) override {
    std::map<std::uint64_t, std::uint64_t> out;
    // Filters that are missing or have no dataset do not appear in the map. Asking for 7 and 8
    // when only 7 has a dataset, 12, gives the single entry 7 to 12, so callers must allow for an
    // absent key.
    if (filter_ids.empty()) return out;
    auto rs = db_->ExtractDB(ctx).query(
        ctx, "SELECT id, dataset_id FROM filter_read_only WHERE id = ANY(?::bigint[]) AND dataset_id IS NOT NULL",
        {id_array(filter_ids)});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "FilterDatasets", "Find"));
    for (const auto& row : rs->rows) {
      auto id = KV_TRY_WRAP(row.get_opt<std::uint64_t>("id"), wrap_text(kImpl, "FilterDatasets", "Find"));
      auto dataset = KV_TRY_WRAP(row.get_opt<std::uint64_t>("dataset_id"), wrap_text(kImpl, "FilterDatasets", "Find"));
      if (id && dataset) out[*id] = *dataset;
    }
    return out;
  }

  Status Update(const UserContext& ctx, std::uint64_t id, models::Layer& layer) override {
    DB db = db_->ExtractDB(ctx);
    // The id argument wins over whatever id the record came with, and the children are written
    // under it.
    layer.id = id;
    // The layer's row and its own items in one read: no row, no layer.
    auto own = db.query(ctx,
                        "SELECT l.id AS layer_id, s.id AS item_id FROM layer l "
                        "LEFT JOIN settings_item s ON s.layer_id = l.id WHERE l.id = ?",
                        {id});
    if (!own) return std::unexpected(wrap(own.error(), kImpl, "Update", "Save"));
    if (own->rows.empty()) return std::unexpected(not_found());
    Ids own_ids;
    for (const auto& row : own->rows) {
      // A layer without items still gives one row, with a NULL item id from the left join. That
      // NULL is skipped here, while no row at all has already meant not found.
      auto item = KV_TRY_WRAP(row.get_opt<std::uint64_t>("item_id"), wrap_text(kImpl, "Update", "Save"));
      if (item) own_ids.push_back(*item);
    }
    // The check has to stand before the deletes, which remove the very items that the carried ids
    // are compared with.
    KV_CHECK_WRAP(check_item_ids(layer, {own_ids.begin(), own_ids.end()}), wrap_text(kImpl, "Update", "Save"));

    // Items are deleted and inserted again instead of being compared one by one, so those left out
    // of the record disappear and those that carry an id come back under it. Dependencies and
    // filter links have no delete of their own here and must go with their parent rows.
    if (auto r = db.exec(ctx, "DELETE FROM settings_item WHERE layer_id = ?", {id}); !r)
      return std::unexpected(wrap(r.error(), kImpl, "Update", "Delete"));
    if (auto r = db.exec(ctx, "DELETE FROM settings_display_binding WHERE layer_id = ?", {id}); !r)
      return std::unexpected(wrap(r.error(), kImpl, "Update", "Delete"));

    layer.update_date = ::tools::types::UTCTime::now();
    LayerCols cols{layer};
    auto n = update_one(ctx, db, "layer", cols, id);
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "Update", "Save"));
    // The row was there at the read above, so no match here means the layer was deleted in
    // between.
    if (*n == 0) return std::unexpected(not_found());
    KV_CHECK_WRAP(write_children(ctx, db, layer), wrap_text(kImpl, "Update", "Save"));

    KV_CHECK_WRAP(write_filter_links(ctx, db, layer, log_.get()), wrap_text(kImpl, "Update", "Accept"));
    return {};
  }

 private:
  ExtractorPtr db_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<LayerRepo> NewLayerRepository(ExtractorPtr db, std::shared_ptr<const ::tools::logging::Logger> log) {
  return std::make_shared<layerRepo>(std::move(db), std::move(log));
}

}  // namespace dashboard::internal::repository::db
