// 1.4.0.8: Add has_default_value column for filter_read_only. Every mirrored filter is marked stale and
// the filter mirror's synchronisation status is dropped, so that its next start copies the filters anew.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_8(const Deps& deps) {
  auto drop = deps.drop_filter_sync;
  auto up = [drop](::migrations::Tx& tx) -> ::tools::platform::Status {
    if (auto st = tx.exec_script(R"sql(ALTER TABLE filter_read_only ADD COLUMN IF NOT EXISTS has_default_value boolean;
UPDATE filter_read_only SET update_date = to_timestamp(0);)sql");
        !st) {
      return std::unexpected(st.error().wrap("migrationVersion_1_4_0_8 migration Migrate Exec failed"));
    }
    if (!drop) return {};
    if (auto st = drop(tx.ctx()); !st) {
      return std::unexpected(
          st.error().wrap("migrationVersion_1_4_0_8 migration Migrate ResetSynchronizationStatus failed"));
    }
    return {};
  };
  return versioned("1.4.0.8", "Add has_default_value column for filter_read_only", up,
                   sql("ALTER TABLE filter_read_only DROP COLUMN has_default_value;"));
}

}  // namespace dashboard::internal::migrations
