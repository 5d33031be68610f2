// 1.0.7.2: Column formats as JSON settings per column.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_2() {
  return versioned("1.0.7.2", "Create column format table", sql(R"sql(DROP TABLE column_format;
CREATE TABLE column_format (
  column_id bigint PRIMARY KEY CONSTRAINT fk_column_format_column REFERENCES "column" (id) ON DELETE CASCADE,
  settings bytea);)sql"),
                   sql(R"sql(DROP TABLE column_format;
CREATE TABLE column_format (id bigserial PRIMARY KEY, prefix text, suffix text, separator text, "precision" bigint,
  split boolean, type text);)sql"));
}

}  // namespace manager::internal::migrations
