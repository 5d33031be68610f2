/*
 * Stores the users' column filters in PostgreSQL and finds, creates and assigns the "Default"
 * role. A filter's action and value travel as one JSON document in a bytes column, written by
 * to_bytes and read back by from_bytes. Each repository method takes its database handle from the
 * context, so the caller decides whether several calls share a transaction. Saving filters and
 * creating the role both run several statements and count on such a transaction to be undone as a
 * whole.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"

namespace manager::internal::integrations::integration_orvex {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

// The stored form is {"action":...,"value":...}, with the keys in that order because ordered_json
// does not sort them.
std::string UserIntegratorFilterColumn::to_bytes() const {
  nlohmann::ordered_json j{{"action", Action}, {"value", FilterValue}};
  return j.dump();
}

// Reads what to_bytes wrote. A missing or non-string action and a missing value leave the field at
// its default instead of failing.
Result<UserIntegratorFilterColumn> UserIntegratorFilterColumn::from_bytes(const std::string& bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  // Unparsable bytes give a discarded value, which is not an object either, so this one test
  // covers both bad JSON and JSON of another kind.
  if (!j.is_object()) return fail("integration_orvex UserIntegratorFilterColumn Scan Unmarshal failed");
  UserIntegratorFilterColumn c;
  if (j.contains("action") && j["action"].is_string()) c.Action = j["action"].get<std::string>();
  if (j.contains("value")) c.FilterValue = j["value"];
  return c;
}

namespace {

// Key of the transaction-wide advisory lock around finding or creating "Default".
constexpr std::int64_t kDefaultRoleLock = 0x4f5256584445464cLL;  // "ORVXDEFL"

class PgRepository : public Repository {
 public:
  explicit PgRepository(std::shared_ptr<::db_connector::tx::Extractor> ex) : ex_(std::move(ex)) {}

  // Replaces the user's whole filter set: the old rows go first, then the new ones are inserted
  // one by one. An empty vector therefore clears the user's filters. If an insert fails after the
  // delete, the old set comes back only when the caller's transaction is rolled back.
  Status SaveUserFilters(const Ctx& ctx, std::uint64_t user_id, std::vector<UserIntegratorFilter> rows) override {
    auto db = ex_->ExtractDB(ctx);
    if (auto r = db.exec(ctx, "DELETE FROM user_integrator_filter WHERE user_id = ?", {user_id}); !r) {
      return fail_wrap(r.error(), "integration_orvex integrationRepo SaveUserFilters Delete failed");
    }
    for (auto& row : rows) {
      // The user_id argument wins over whatever the row carried, so the inserted rows belong to
      // the user whose rows were just deleted.
      row.UserID = user_id;
      auto r =
          db.exec(ctx, "INSERT INTO user_integrator_filter (user_id, dataset_filter, column_path) VALUES (?, ?, ?)",
                  {user_id, ::tools::db::Value::bytes(row.DatasetFilter.to_bytes()), row.ColumnPath});
      if (!r) return fail_wrap(r.error(), "integration_orvex integrationRepo SaveUserFilters Save failed");
    }
    return {};
  }

  Result<std::vector<UserIntegratorFilter>> GetUserFilters(const Ctx& ctx, std::uint64_t user_id) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, "SELECT id, user_id, dataset_filter, column_path FROM user_integrator_filter WHERE user_id = ?",
        {user_id});
    if (!rs) return fail_wrap(rs.error(), "integration_orvex integrationRepo GetUserFilters Find failed");
    std::vector<UserIntegratorFilter> out;
    for (const auto& row : rs->rows) {
      UserIntegratorFilter f;
      f.ID = row[0].as_uint64().value_or(0);
      f.UserID = row[1].as_uint64().value_or(0);
      // The kind is checked before as_bytes() is dereferenced below; a column of another type ends
      // the read with an error.
      if (row[2].kind() != ::tools::db::Value::Kind::Bytes) {
        return fail("UserIntegrationFilterModel.Scan(): unexpected data type");
      }
      // One undecodable row fails the whole read, so a caller never gets a partial set of
      // restrictions.
      auto col = UserIntegratorFilterColumn::from_bytes(*row[2].as_bytes());
      if (!col) return std::unexpected(col.error());
      f.DatasetFilter = std::move(*col);
      f.ColumnPath = row[3].to_text();
      out.push_back(std::move(f));
    }
    return out;
  }

  // Returns the id of the role named "Default", creating it with its module access and rights when
  // there is none. The lock comes before the lookup: two first logins at once would otherwise both
  // find nothing and both insert. PostgreSQL holds this lock until the transaction ends, so the
  // caller must run inside one; in autocommit mode it would be released as soon as the SELECT
  // finished.
  Result<std::uint64_t> FindOrCreateDefaultRole(const Ctx& ctx) override {
    auto db = ex_->ExtractDB(ctx);
    if (auto r = db.query(ctx, "SELECT pg_advisory_xact_lock(?)", {kDefaultRoleLock}); !r) {
      return fail_wrap(r.error(), "integration_orvex keycloakOrvexCRMOIDCProvider setupDefaultRole lock failed");
    }
    auto found = db.query(ctx, "SELECT id FROM role WHERE name = 'Default' ORDER BY id LIMIT 1");
    if (!found)
      return fail_wrap(found.error(),
                       "integration_orvex keycloakOrvexCRMOIDCProvider setupDefaultRole GetRoleByName failed");
    // Should several roles carry the name, the lowest id is taken, so repeated calls settle on the
    // same role. An existing role's rights are left as they are.
    if (!found->rows.empty()) return found->rows[0][0].as_uint64();
    const char* create = "integration_orvex keycloakOrvexCRMOIDCProvider setupDefaultRole Create failed";
    // The search text is two adjacent literals on purpose: a hex escape takes in every hex digit
    // after it, so "\x7fdefault" in one literal would read 'd', 'e', 'f' and 'a' as part of the
    // escape.
    auto id =
        db.query(ctx,
                 "INSERT INTO role (create_date, update_date, name, description, role_preset, redirect_link, search) "
                 "VALUES (now(), now(), 'Default', 'Default keycloak role', '', '', ?) RETURNING id",
                 {std::string("default\x7f"
                              "default keycloak role")});
    // A successful insert that returns no row has no error of its own, so "no id" stands in for
    // it.
    if (!id || id->rows.empty()) return fail_wrap(id ? ::tools::platform::Error("no id") : id.error(), create);
    const std::uint64_t role = id->rows[0][0].as_uint64().value_or(0);
    // The access rows open the two modules to the role; the right rows that follow give it code 4
    // in "manager" and codes 1 and 4 in "dashboard".
    for (const char* module : {"manager", "dashboard"}) {
      if (auto r = db.exec(ctx, "INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (?, ?, false)",
                           {role, std::string(module)});
          !r) {
        return fail_wrap(r.error(), create);
      }
    }
    for (auto [module, code] : {std::pair{"manager", 4}, std::pair{"dashboard", 1}, std::pair{"dashboard", 4}}) {
      if (auto r = db.exec(ctx, "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, ?, ?)",
                           {role, std::string(module), code});
          !r) {
        return fail_wrap(r.error(), create);
      }
    }
    return role;
  }

  // Overwrites whatever role the user had. The number of updated rows is not looked at, and an
  // UPDATE that matches no user is not an SQL error.
  Status AssignRole(const Ctx& ctx, std::uint64_t role_id, std::uint64_t user_id) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE app_users SET role_id = ?, update_date = now() WHERE id = ?",
                                      {role_id, user_id});
    if (!r)
      return fail_wrap(r.error(), "integration_orvex keycloakOrvexCRMOIDCProvider setupDefaultRole AddUserRole failed");
    return {};
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewIntegrationRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  ::tools::di::NotNil(extractor);
  // The null check has to come before this move, which leaves the parameter empty.
  return std::make_shared<PgRepository>(std::move(extractor));
}

}  // namespace manager::internal::integrations::integration_orvex
