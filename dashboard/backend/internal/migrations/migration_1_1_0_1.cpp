// 1.1.0.1: Migration component. Installs the system component packages not installed yet, updates the
// components installed before from their packages (a stored major version 0 may change to another), then
// moves the widgets of "geodata-leaflet" to "map".
// The map widgets' data options change in the stored JSON: a "Value" block is renamed "Size" and gets a
// "Label" block appended after the option's blocks; every other key stays as stored.
#include <fmt/format.h>

#include <algorithm>

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {
namespace {

constexpr const char* kGeodataWidgets =
    "SELECT id, name FROM widget WHERE component_id IN "
    "(SELECT id FROM component WHERE default_component_ref = 'geodata-leaflet') ORDER BY id";

// One widget moved to the map component: its data options as stored, with every "Value" block renamed
// "Size" and a "Label" block appended for each renamed one.
constexpr const char* kMoveMapWidget = R"sql(UPDATE widget w
   SET data_options = convert_to(moved.options::text, 'UTF8'), component_id = ?, component_changed = true,
       update_date = now()
  FROM (SELECT w2.id,
               CASE WHEN jsonb_typeof(d.doc) = 'array' THEN (
                 SELECT coalesce(jsonb_agg(
                          CASE WHEN jsonb_typeof(o.opt->'blocks') = 'array' THEN jsonb_set(o.opt, '{blocks}',
                            (SELECT coalesce(jsonb_agg(CASE WHEN b.blk->>'key' = 'Value'
                                                            THEN jsonb_set(b.blk, '{key}', '"Size"') ELSE b.blk END
                                                       ORDER BY b.i), '[]'::jsonb)
                               FROM jsonb_array_elements(o.opt->'blocks') WITH ORDINALITY b(blk, i))
                            || (SELECT coalesce(jsonb_agg('{"key": "Label", "agg_fn": "", "columns": []}'::jsonb),
                                                '[]'::jsonb)
                                  FROM jsonb_array_elements(o.opt->'blocks') b(blk) WHERE b.blk->>'key' = 'Value'))
                          ELSE o.opt END ORDER BY o.j), '[]'::jsonb)
                   FROM jsonb_array_elements(d.doc) WITH ORDINALITY o(opt, j))
               ELSE d.doc END AS options
          FROM widget w2
          CROSS JOIN LATERAL (SELECT convert_from(w2.data_options, 'UTF8')::jsonb AS doc) d
         WHERE w2.id = ?) moved
 WHERE w.id = moved.id)sql";

// The widgets of "geodata-leaflet" go to "map"; without a map component there may be none.
::tools::platform::Status move_map_widgets(::migrations::Tx& tx, const PrintFn& print) {
  auto map = tx.query("SELECT id FROM component WHERE default_component_ref = 'map' ORDER BY id LIMIT 1");
  if (!map) {
    print("Error when searching for component (default_component_ref = map)");
    return std::unexpected(map.error());
  }
  if (map->rows.empty()) print("Component map not found in current system");
  auto widgets = tx.query(kGeodataWidgets);
  if (!widgets) {
    print("Error when searching for widgets (default_component_ref = geodata-leaflet)");
    return std::unexpected(widgets.error());
  }
  if (map->rows.empty()) {
    if (widgets->rows.empty()) return {};
    return ::tools::platform::fail(
        "component map not found. Expecting map component to be installed on current version. Please make sure it "
        "is provided in this update");
  }
  auto map_id = map->rows.front().get<std::int64_t>("id");
  if (!map_id) return std::unexpected(map_id.error());
  for (const auto& w : widgets->rows) {
    auto id = w.get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    const std::string name = w.get<std::string>("name").value_or("");
    // A widget that cannot be updated keeps its row; the others go on.
    if (auto n = tx.exec("SAVEPOINT move_map_widget"); !n) return std::unexpected(n.error());
    auto moved = tx.exec(kMoveMapWidget, {*map_id, *id});
    if (!moved) {
      print(fmt::format("Error updating widget: {}: err: {}", name, moved.error().what()));
      if (auto n = tx.exec("ROLLBACK TO SAVEPOINT move_map_widget"); !n) return std::unexpected(n.error());
      continue;
    }
    if (auto n = tx.exec("RELEASE SAVEPOINT move_map_widget"); !n) return std::unexpected(n.error());
    print(fmt::format("Updating widget {} complete", name));
  }
  return {};
}

}  // namespace

::migrations::Migration migration_1_1_0_1(const Deps& deps) {
  auto components = deps.components ? deps.components : unavailable_default_components();
  auto packages = deps.packages;
  std::sort(packages.begin(), packages.end());
  auto cleanup = deps.cleanup;
  auto print = printer_of(deps);
  auto up = [components, packages, cleanup, print](::migrations::Tx& tx) -> ::tools::platform::Status {
    // The keys installed before this migration: the ones it installs itself are not updated.
    auto installed = default_component_keys(tx);
    if (!installed) return std::unexpected(installed.error());
    if (auto st = install_default_components(tx, *components, packages, print); !st) return st;
    std::vector<std::string> replaced;
    if (auto st = update_default_components(tx, *components, packages, *installed, replaced, print,
                                            UpdateStyle::kComponentMigration);
        !st)
      return st;
    if (auto st = move_map_widgets(tx, print); !st) return st;
    // The former files go once this transaction has committed; until then the rows still name them.
    if (cleanup) cleanup->stage(::migrations::Kind::Versioned, "1.1.0.1", std::move(replaced));
    return {};
  };
  return versioned("1.1.0.1", "Migration component", up, nothing());
}

}  // namespace dashboard::internal::migrations
