// 1.1.2.2: drop sync table.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_2_2() {
  return versioned("1.1.2.2", "drop sync table", sql(R"sql(DROP TABLE sync;)sql"), sql(R"sql(CREATE TABLE sync (
  table_name text NOT NULL,
  synchronized boolean NOT NULL DEFAULT false
);)sql"));
}

}  // namespace dashboard::internal::migrations
