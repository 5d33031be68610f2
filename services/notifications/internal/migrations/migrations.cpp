/*
 * Defines the steps that build the notification store's schema and hands them to a Runner. sql()
 * wraps a script as a step that runs in the transaction it is given, all() lists the steps from
 * the oldest, and new_runner() registers them in that order. The second script relies on the first
 * one's table, view and is_info column.
 */
#include "services/notifications/internal/migrations/migrations.hpp"

namespace services::notifications::internal::migrations {

using ::migrations::Migration;
using ::migrations::Tx;
using ::tools::platform::Status;

namespace {

::migrations::Step sql(std::string script, std::string context) {
  // The script and the context are moved into the closure because the step runs after sql() has
  // returned.
  return [script = std::move(script), context = std::move(context)](Tx& tx) -> Status {
    if (auto st = tx.exec_script(script); !st) return std::unexpected(st.error().wrap(context));
    return {};
  };
}

}  // namespace

std::vector<Migration> all() {
  std::vector<Migration> list;
  Migration base;
  base.version = "1.0.0.0";
  base.kind = ::migrations::Kind::Baseline;
  base.description = "initial migration";
  // IF NOT EXISTS lets the script pass over tables that are already there. The LEFT JOIN keeps a
  // notification without references in the view, with user_id and is_viewed null.
  base.migrate = sql(R"sql(
CREATE TABLE IF NOT EXISTS user_notification (
  id bigserial PRIMARY KEY,
  create_date timestamptz,
  source_module text,
  event_type text,
  event_data jsonb,
  is_info boolean
);
CREATE TABLE IF NOT EXISTS user_notification_users_ref (
  user_notification_id bigint NOT NULL CONSTRAINT fk_user_notification_user_ref_user_notification
    REFERENCES user_notification (id) ON DELETE CASCADE,
  user_id bigint NOT NULL,
  is_viewed boolean,
  CONSTRAINT user_notification_users_ref_pkey PRIMARY KEY (user_notification_id, user_id)
);
CREATE TABLE IF NOT EXISTS users_with_off_info (
  user_id bigint UNIQUE
);
CREATE OR REPLACE VIEW view_user_notification AS
SELECT n.id, n.create_date, n.is_info, n.source_module, n.event_type, n.event_data, r.is_viewed, r.user_id
FROM user_notification n LEFT JOIN user_notification_users_ref r ON n.id = r.user_notification_id;)sql",
                     "version_1_0_0_0 Migration Migrate Exec failed");
  // A downgrade reports success and leaves the tables and their rows in place.
  base.downgrade = [](Tx&) -> Status { return {}; };
  list.push_back(std::move(base));

  Migration m;
  m.version = "1.0.0.1";
  m.kind = ::migrations::Kind::Versioned;
  m.description = "delete is_info column, create event_level column";
  // The order matters: is_info is read before it is dropped, and the view goes first because
  // PostgreSQL refuses to drop a column that a view uses. Info becomes 0, false or null becomes 1,
  // and an "error" key then raises either to 2, even when its value is a JSON null.
  m.migrate = sql(R"sql(
ALTER TABLE user_notification ADD COLUMN event_level bigint;
UPDATE user_notification SET event_level = CASE WHEN is_info THEN 0 ELSE 1 END;
UPDATE user_notification SET event_level = 2 WHERE event_data -> 'error' IS NOT NULL;
DROP VIEW IF EXISTS view_user_notification;
CREATE VIEW view_user_notification AS
SELECT n.id, n.create_date, n.event_level, n.source_module, n.event_type, n.event_data, r.is_viewed, r.user_id
FROM user_notification n LEFT JOIN user_notification_users_ref r ON n.id = r.user_notification_id;
ALTER TABLE user_notification DROP COLUMN is_info;)sql",
                  "migrationVersion_1_0_0_1 failed");
  m.downgrade = [](Tx&) -> Status { return {}; };
  list.push_back(std::move(m));
  return list;
}

::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log) {
  auto v = ::migrations::Version::parse(std::string(target));
  if (!v) return std::unexpected(v.error());
  auto runner = std::make_unique<::migrations::Runner>(conn, *v, std::move(log));
  // The list is built afresh for this call, so its entries can be moved into the runner. The first
  // refusal ends the loop, and the caller gets the error instead of a partly filled runner.
  for (auto& m : all()) {
    if (auto st = runner->register_migration(std::move(m)); !st) return std::unexpected(st.error());
  }
  return runner;
}

}  // namespace services::notifications::internal::migrations
