/*
 * Builds the steps that create the `service` table and then widen it, as data: calling List() runs
 * no SQL, since each step's script sits in a lambda that waits for a Tx. Later steps alter the
 * table the baseline creates, so the order of the push_back calls matters. The repository's column
 * list and its upsert rely on the schema left by the last step.
 */
#include "gateway/internal/migrations/migrations.hpp"

namespace gateway::internal::migrations {

using ::migrations::Kind;
using ::migrations::Migration;
using ::migrations::Status;
using ::migrations::Tx;

std::vector<Migration> List() {
  std::vector<Migration> list;
  list.push_back(Migration{
      .version = "1.0.0.0",
      .kind = Kind::Baseline,
      .description = "initial-migration migration",
      .migrate = [](Tx& tx) -> Status {
        // IF NOT EXISTS lets the baseline pass over a database that already has the table.
        return tx.exec_script(
            "CREATE TABLE IF NOT EXISTS service ("
            " id BIGSERIAL PRIMARY KEY,"
            " create_date TIMESTAMPTZ,"
            " update_date TIMESTAMPTZ,"
            " version TEXT,"
            " front_url TEXT,"
            " back_url TEXT,"
            " name TEXT,"
            " type INTEGER,"
            " status BOOLEAN,"
            " uuid TEXT)");
      },
  });
  list.push_back(Migration{
      .version = "1.0.0.1",
      .kind = Kind::Versioned,
      .description = "Изменение статуса сервисов",
      .migrate = [](Tx& tx) -> Status {
        // Upsert's ON CONFLICT (name) needs this UNIQUE constraint to exist. Adding it fails if
        // the table already holds two rows with the same name. Existing rows get an empty
        // role_model, which RoleModel::Scan reads as the empty model.
        return tx.exec_script(
            "ALTER TABLE service ADD COLUMN log_file_request_path VARCHAR DEFAULT '';"
            "ALTER TABLE service ADD COLUMN role_model BYTEA DEFAULT '';"
            "ALTER TABLE service ADD CONSTRAINT constraint_name UNIQUE (name)");
      },
      .downgrade = [](Tx& tx) -> Status {
        // Undoes the step in reverse order; IF EXISTS tolerates parts that are already gone.
        return tx.exec_script(
            "ALTER TABLE service DROP CONSTRAINT IF EXISTS constraint_name;"
            "ALTER TABLE service DROP COLUMN IF EXISTS role_model;"
            "ALTER TABLE service DROP COLUMN IF EXISTS log_file_request_path");
      },
      .checksum = "0",
  });
  list.push_back(Migration{
      .version = "1.0.0.2",
      .kind = Kind::Versioned,
      .description = "Колонка с именем сервиса для отображения в бургере",
      .migrate = [](Tx& tx) -> Status {
        return tx.exec_script("ALTER TABLE service ADD COLUMN IF NOT EXISTS display_name TEXT DEFAULT ''");
      },
      .downgrade = [](Tx& tx) -> Status {
        return tx.exec_script("ALTER TABLE service DROP COLUMN IF EXISTS display_name");
      },
  });
  return list;
}

}  // namespace gateway::internal::migrations
