// 1.0.14.2: Changed type of settings_item.payload to jsonb.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_14_2() {
  // The cast would stop at the first payload that is not UTF-8, so those are replaced with '{}'
  // beforehand; null payloads stay null. Valid UTF-8 that is not JSON, an empty payload included,
  // still fails the cast. The undo writes jsonb's own text, so the former spacing and key order do
  // not return.
  return versioned(
      "1.0.14.2", "Changed type of settings_item.payload to jsonb",
      sql(R"sql(DROP FUNCTION IF EXISTS is_valid_utf8(bytea);
CREATE FUNCTION is_valid_utf8(bytea) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  PERFORM convert_from($1, 'UTF8');
  RETURN true;
EXCEPTION WHEN character_not_in_repertoire THEN
  RAISE WARNING '%', SQLERRM;
  RETURN false;
END;
$$;
UPDATE settings_item SET payload = convert_to('{}', 'UTF8') WHERE payload IS NOT NULL AND NOT is_valid_utf8(payload);
ALTER TABLE settings_item ALTER COLUMN payload TYPE jsonb USING convert_from(payload, 'UTF8')::jsonb;)sql"),
      sql(R"sql(ALTER TABLE settings_item ALTER COLUMN payload TYPE bytea USING convert_to(payload::text, 'UTF8');)sql"));
}

}  // namespace dashboard::internal::migrations
