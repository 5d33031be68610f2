// 1.5.0.4: Fix data_options sorts duplicates.
// Only the sort list of a table item's stored payload changes: the first of each set of equal entries
// stays, in its place; every other key of the payload is kept as stored. Runs in the migration's
// transaction, so a failure leaves nothing rewritten.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_5_0_4() {
  return versioned("1.5.0.4", "Fix data_options sorts duplicates",
                   sql(R"sql(UPDATE settings_item s SET payload = jsonb_set(s.payload, '{dataOption,sort}', d.sorts)
  FROM (SELECT si.id,
               (SELECT jsonb_agg(y.e ORDER BY y.o)
                  FROM (SELECT DISTINCT ON (x.e->'column_id', x.e->'direction', x.e->'agg_fn') x.e, x.o
                          FROM jsonb_array_elements(si.payload->'dataOption'->'sort') WITH ORDINALITY x(e, o)
                         ORDER BY x.e->'column_id', x.e->'direction', x.e->'agg_fn', x.o) y) AS sorts
          FROM settings_item si
         WHERE si.type = 'table' AND jsonb_typeof(si.payload->'dataOption'->'sort') = 'array'
           AND jsonb_array_length(si.payload->'dataOption'->'sort') > 0) d
 WHERE s.id = d.id;)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
