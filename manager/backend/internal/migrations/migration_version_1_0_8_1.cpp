// 1.0.8.1: New names of the authentication methods.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_8_1() {
  return versioned("1.0.8.1", "Change authentication methods naming",
                   sql(R"sql(UPDATE app_users SET auth_method = 'cli' WHERE auth_method = 'basic';
UPDATE app_users SET auth_method = 'ldap' WHERE auth_method = 'active_directory';
UPDATE app_users SET auth_method = 'custom_client_rec' WHERE auth_method = 'custom_kerberos';)sql"),
                   sql(R"sql(UPDATE app_users SET auth_method = 'basic' WHERE auth_method = 'cli';
UPDATE app_users SET auth_method = 'active_directory' WHERE auth_method = 'ldap';
UPDATE app_users SET auth_method = 'custom_kerberos' WHERE auth_method = 'custom_client_rec';)sql"));
}

}  // namespace manager::internal::migrations
