// 1.0.13.6: unique user names and e-mails.

#include <fmt/format.h>

#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations::data {

using detail::exec;
using detail::script;

namespace {

// All but one row of each shared value get "<value>_<id>_duplicate"; the row with the lowest id keeps it.
Status mark_duplicates(::migrations::Tx& tx, const char* column) {
  // Numbering restarts at 1 for each value, so only rows numbered above 1 change: if ids 3 and 8
  // share "ann", 8 becomes "ann_8_duplicate". The column name is formatted into the text because
  // an identifier cannot be a bound parameter.
  return exec(tx, fmt::format("UPDATE app_users u SET {0} = u.{0} || '_' || u.id::text || '_duplicate'"
                              " FROM (SELECT id, row_number() OVER (PARTITION BY {0} ORDER BY id) AS n"
                              " FROM app_users WHERE {0} IS NOT NULL) d WHERE d.id = u.id AND d.n > 1",
                              column));
}

}  // namespace

Status Migrate_1_0_13_6(::migrations::Tx& tx) {
  // This runs before the marking because a unique constraint accepts many nulls, whereas repeated
  // empty strings would be renamed as duplicates.
  KV_CHECK(exec(tx, "UPDATE app_users SET email = NULL WHERE email = ''"));
  KV_CHECK(mark_duplicates(tx, "email"));
  KV_CHECK(mark_duplicates(tx, "username"));
  return script(tx,
                "ALTER TABLE app_users ADD CONSTRAINT uk_user_email UNIQUE (email);"
                "ALTER TABLE app_users ADD CONSTRAINT uk_user_username UNIQUE (username)");
}

Status Downgrade_1_0_13_6(::migrations::Tx& tx) {
  // The constraint on email must go first, or a second empty string would violate it. Names
  // changed by the forward step stay changed.
  return script(tx,
                "ALTER TABLE app_users DROP CONSTRAINT IF EXISTS uk_user_email;"
                "ALTER TABLE app_users DROP CONSTRAINT IF EXISTS uk_user_username;"
                "UPDATE app_users SET email = '' WHERE email IS NULL");
}

}  // namespace manager::internal::migrations::data
