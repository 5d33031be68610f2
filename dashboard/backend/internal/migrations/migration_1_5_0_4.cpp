// 1.5.0.4: Fix data_options sorts duplicates.
// Only the sort list of a table item's stored payload changes: the first of each set of equal entries
// stays, in its place; every other key of the payload is kept as stored. Runs in the migration's
// transaction, so a failure leaves nothing rewritten. While it walks the sort lists it draws a progress bar
// on standard output, one step per entry, and writes how many table items and sort entries it met to the
// application log at debug level.
#include <cmath>
#include <cstdio>

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

std::string sort_progress_bar(std::size_t done, std::size_t total) {
  const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  const auto p = static_cast<long>(std::lround(percent));
  const auto bars = static_cast<std::size_t>(std::lround(0.3 * static_cast<double>(p)));
  return "[" + std::string(bars, '#') + std::string(30 - bars, ' ') + "] " + std::to_string(p) + "%\r";
}

namespace {

constexpr const char* kDeduplicateSorts =
    R"sql(UPDATE settings_item s SET payload = jsonb_set(s.payload, '{dataOption,sort}', d.sorts)
  FROM (SELECT si.id,
               (SELECT jsonb_agg(y.e ORDER BY y.o)
                  FROM (SELECT DISTINCT ON (x.e->'column_id', x.e->'direction', x.e->'agg_fn') x.e, x.o
                          FROM jsonb_array_elements(si.payload->'dataOption'->'sort') WITH ORDINALITY x(e, o)
                         ORDER BY x.e->'column_id', x.e->'direction', x.e->'agg_fn', x.o) y) AS sorts
          FROM settings_item si
         WHERE si.type = 'table' AND jsonb_typeof(si.payload->'dataOption'->'sort') = 'array'
           AND jsonb_array_length(si.payload->'dataOption'->'sort') > 0) d
 WHERE s.id = d.id;)sql";

::tools::platform::Status deduplicate_sorts(::migrations::Tx& tx, const ::tools::logging::Logger* log) {
  auto tables = tx.query_row("select count(id) AS n from settings_item where type = 'table'");
  if (!tables)
    return ::tools::platform::fail_wrap(tables.error(),
                                        "migrationVersion_1_5_0_4 migration Migrate iterateTableDataOptions failed");
  if (log)
    log->debugf("migrationVersion_1_5_0_4 migration iterateTableDataOptions found {} table elements",
                tables->get<std::int64_t>("n").value_or(0));
  auto lists = tx.query(
      "SELECT jsonb_array_length(payload->'dataOption'->'sort') AS n FROM settings_item WHERE type = 'table'"
      " AND jsonb_typeof(payload->'dataOption'->'sort') = 'array' ORDER BY id");
  if (!lists)
    return ::tools::platform::fail_wrap(lists.error(),
                                        "migrationVersion_1_5_0_4 migration Migrate iterateTableDataOptions failed");
  for (const auto& row : lists->rows) {
    const auto n = static_cast<std::size_t>(row.get<std::int64_t>("n").value_or(0));
    if (n == 0) continue;
    if (log) log->debugf("migrationVersion_1_5_0_4 migration Migrate cleaning {} sorts...", n);
    for (std::size_t i = 0; i < n; ++i) std::fputs(sort_progress_bar(i, n).c_str(), stdout);
    std::fputs(sort_progress_bar(n, n).c_str(), stdout);
  }
  std::fflush(stdout);
  auto st = tx.exec_script(kDeduplicateSorts);
  if (!st)
    return ::tools::platform::fail_wrap(st.error(),
                                        "migrationVersion_1_5_0_4 migration Migrate updateSettingsItemPayload failed");
  return {};
}

}  // namespace

::migrations::Migration migration_1_5_0_4(const Deps& deps) {
  return versioned(
      "1.5.0.4", "Fix data_options sorts duplicates",
      [log = deps.log](::migrations::Tx& tx) { return deduplicate_sorts(tx, log.get()); }, nothing());
}

}  // namespace dashboard::internal::migrations
