// 1.1.0.1: Migration component. Installs the system component packages not installed yet, updates the
// components installed before from their packages, then moves the widgets of "geodata-leaflet" to "map".
// The map widgets' data options change in the stored JSON: a "Value" block is renamed "Size" and gets a
// "Label" block appended after the option's blocks; every other key stays as stored.
#include <algorithm>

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

}  // namespace

::migrations::Migration migration_1_1_0_1(const Deps& deps) {
  auto components = deps.components ? deps.components : unavailable_default_components();
  auto packages = deps.packages;
  std::sort(packages.begin(), packages.end());
  auto cleanup = deps.cleanup;
  auto up = [components, packages, cleanup](::migrations::Tx& tx) -> ::tools::platform::Status {
    // The keys installed before this migration: the ones it installs itself are not updated.
    auto installed = default_component_keys(tx);
    if (!installed) return std::unexpected(installed.error());
    if (auto st = install_default_components(tx, *components, packages); !st) return st;
    std::vector<std::string> replaced;
    if (auto st = update_default_components(tx, *components, packages, *installed, replaced); !st) return st;
    if (auto st = tx.exec_script(kMoveMapWidgets); !st) return st;
    // The former files go once this transaction has committed; until then the rows still name them.
    if (cleanup) cleanup->stage(::migrations::Kind::Versioned, "1.1.0.1", std::move(replaced));
    return {};
  };
  return versioned("1.1.0.1", "Migration component", up, nothing());
}

}  // namespace dashboard::internal::migrations
