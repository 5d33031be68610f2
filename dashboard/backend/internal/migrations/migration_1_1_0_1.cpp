// 1.1.0.1: Migration component. Installs the system component packages not installed yet, updates the
// components installed before from their packages, then moves the widgets of "geodata-leaflet" to "map".
// The map widgets' data options change in the stored JSON: a "Value" block is renamed "Size" and gets a
// "Label" block appended after the option's blocks; every other key stays as stored.
#include <algorithm>
#include <set>

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {
namespace {

constexpr const char* kMoveMapWidgets = R"sql(DO $$
DECLARE
  map_id bigint;
  found bigint;
BEGIN
  SELECT id INTO map_id FROM component WHERE default_component_ref = 'map' ORDER BY id LIMIT 1;
  SELECT count(*) INTO found FROM widget
   WHERE component_id IN (SELECT id FROM component WHERE default_component_ref = 'geodata-leaflet');
  IF map_id IS NULL THEN
    IF found > 0 THEN
      RAISE EXCEPTION 'component map not found. Expecting map component to be installed on current version. Please make sure it is provided in this update';
    END IF;
    RETURN;
  END IF;
  UPDATE widget w
     SET data_options = convert_to(moved.options::text, 'UTF8'), component_id = map_id, component_changed = true,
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
           WHERE w2.component_id IN (SELECT id FROM component WHERE default_component_ref = 'geodata-leaflet')) moved
   WHERE w.id = moved.id;
END;
$$;)sql";

::tools::platform::Status install_packages(::migrations::Tx& tx, DefaultComponents& components,
                                           const std::vector<std::string>& packages) {
  for (const auto& path : packages) {
    auto row = tx.query_row("SELECT exists(SELECT * FROM default_components_ref WHERE default_component_key = ?) AS e",
                            {package_key(path)});
    if (!row) return std::unexpected(row.error());
    if (row->get<bool>("e").value_or(false)) continue;
    if (auto st = components.install(tx, path); !st) return st;
  }
  return {};
}

// Updates the components whose keys were installed before this migration; a package that is missing or
// fails to update is skipped.
::tools::platform::Status update_packages(::migrations::Tx& tx, DefaultComponents& components,
                                          const std::vector<std::string>& packages,
                                          const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto rs = tx.query("SELECT id FROM component WHERE default_component_ref = ? ORDER BY id LIMIT 1", {key});
    if (!rs) return std::unexpected(rs.error());
    if (rs->rows.empty()) continue;
    auto id = rs->rows.front().get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto pkg = std::find_if(packages.begin(), packages.end(),
                            [&](const std::string& p) { return p.ends_with(".zip") && package_key(p) == key; });
    if (pkg == packages.end()) continue;
    (void)components.update(tx, *pkg, *id);
  }
  return {};
}

}  // namespace

::migrations::Migration migration_1_1_0_1(const Deps& deps) {
  auto components = deps.components ? deps.components : unavailable_default_components();
  auto packages = deps.packages;
  std::sort(packages.begin(), packages.end());
  auto up = [components, packages](::migrations::Tx& tx) -> ::tools::platform::Status {
    std::vector<std::string> installed;
    auto rs = tx.query("SELECT default_component_key AS k FROM default_components_ref");
    if (!rs) return std::unexpected(rs.error());
    for (const auto& r : rs->rows) installed.push_back(r.get<std::string>("k").value_or(""));
    if (auto st = install_packages(tx, *components, packages); !st) return st;
    if (auto st = update_packages(tx, *components, packages, installed); !st) return st;
    return tx.exec_script(kMoveMapWidgets);
  };
  return versioned("1.1.0.1", "Migration component", up, nothing());
}

}  // namespace dashboard::internal::migrations
