/*
 * Encrypts the stored data source field values in place, or decrypts them again, within the
 * migration's transaction. The dependencies are built from the key beforehand, and a failed build
 * is kept inside them as an error, which surfaces when a step checks them. Both directions share
 * one walk and differ only in the service method they hand to it.
 */
#include "manager/backend/internal/migrations/data/steps.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"

namespace manager::internal::migrations::data {

namespace pf = ::tools::platform;
using ::db_connector::tx::DB;
using ::tools::platform::Result;

FieldEncryptionDeps field_encryption_deps(std::span<const std::uint8_t> key) {
  FieldEncryptionDeps deps;
  // A refused key, for instance one of 20 bytes, leaves repo and service unset and only error
  // filled.
  auto cipher = tools::encryption::NewGCMEncryptionService(key);
  if (!cipher) {
    deps.error = cipher.error();
    return deps;
  }
  // The walk runs on the migration's own transaction, handed explicitly: no base handle is needed.
  deps.repo = repository::datasource_repo::NewDatasourceRepo(::db_connector::tx::NewDetachedExtractor());
  deps.service = services::datasource_service::NewService(deps.repo, *cipher);
  return deps;
}

FieldEncryptionDeps field_encryption_deps(const manager::config::Config& cfg) {
  return field_encryption_deps(std::span<const std::uint8_t>(cfg.datasource_field_key));
}

// The stored error is tested first, so a bad key reports its own message; "is nil!" is left for
// dependencies that were never built.
Status check_field_encryption_deps(const FieldEncryptionDeps& deps) {
  if (deps.error) return pf::fail(*deps.error);
  if (!deps.repo || !deps.service) return pf::fail("is nil!");
  return {};
}

namespace {

using Convert = Result<std::string> (services::datasource_service::Interface::*)(const app_models::DatasourceField&);

Status walk(::migrations::Tx& tx, const FieldEncryptionDeps& deps, Convert convert) {
  KV_CHECK(check_field_encryption_deps(deps));
  // Borrowing the transaction's connection makes the reads and updates of the repository part of
  // this migration.
  DB handle = DB::borrow(tx.conn());
  // Every row is locked for update in this transaction; the first failure ends the step and the runner
  // rolls every field back.
  return deps.repo->IterateFields(tx.ctx(), handle, [&](const models::DatasourceField& f) -> Status {
    // The stored text goes in as Value in both directions: clear text on the way up, cipher text
    // on the way down.
    app_models::DatasourceField field{.ID = f.ID, .Name = f.Name, .Value = f.EncryptedValue};
    auto converted = ((*deps.service).*convert)(field);
    if (!converted) return std::unexpected(converted.error());
    return deps.repo->UpdateFieldValue(tx.ctx(), handle, f.ID, *converted);
  });
}

}  // namespace

Status Migrate_1_0_7_3(::migrations::Tx& tx, const FieldEncryptionDeps& deps) {
  return walk(tx, deps, &services::datasource_service::Interface::EncryptFieldValue);
}

Status Downgrade_1_0_7_3(::migrations::Tx& tx, const FieldEncryptionDeps& deps) {
  return walk(tx, deps, &services::datasource_service::Interface::DecryptFieldValue);
}

}  // namespace manager::internal::migrations::data
