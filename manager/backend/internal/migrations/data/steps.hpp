#pragma once
// The data-changing steps of the manager's schema migrations: each function is the whole forward
// (Migrate_) or backward (Downgrade_) step of its version, DDL included, run on the migration's open
// transaction. They never begin, commit or roll back; an error leaves the rollback to the runner.

#include <memory>
#include <optional>
#include <span>

#include "common/backend/migrations/migration.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"

namespace manager::internal::migrations::data {

using ::tools::platform::Status;

// What the field-encryption step needs: the data-source repository (field walk and update) and the
// data-source service (the field cipher under the configured key).
struct FieldEncryptionDeps {
  std::shared_ptr<repository::datasource_repo::Repository> repo;
  std::shared_ptr<services::datasource_service::Interface> service;
  // Why the members could not be built (a field key of a wrong length), if so.
  std::optional<::tools::platform::Error> error;
};

// Built from the configuration record's field key (datasource_field_key).
FieldEncryptionDeps field_encryption_deps(const manager::config::Config& cfg);
// The same from raw key bytes.
FieldEncryptionDeps field_encryption_deps(std::span<const std::uint8_t> key);
// The construction error, or "is nil!" when a member is missing.
Status check_field_encryption_deps(const FieldEncryptionDeps& deps);

// 1.0.4.6: dataset to data-source reference, dataset_type, view_dataset (first form).
Status Migrate_1_0_4_6(::migrations::Tx& tx);
Status Downgrade_1_0_4_6(::migrations::Tx& tx);

// 1.0.7.3: encryption of the data-source field values (and back).
Status Migrate_1_0_7_3(::migrations::Tx& tx, const FieldEncryptionDeps& deps);
Status Downgrade_1_0_7_3(::migrations::Tx& tx, const FieldEncryptionDeps& deps);

// 1.0.7.4: restriction rule relations keyed by dataset and restriction.
Status Migrate_1_0_7_4(::migrations::Tx& tx);
Status Downgrade_1_0_7_4(::migrations::Tx& tx);

// 1.0.7.6: date formats without separator elements.
Status Migrate_1_0_7_6(::migrations::Tx& tx);
Status Downgrade_1_0_7_6(::migrations::Tx& tx);

// 1.0.12.2: clean-up of joined datasets (no undo).
Status Migrate_1_0_12_2(::migrations::Tx& tx);

// 1.0.13.6: unique user names and e-mails.
Status Migrate_1_0_13_6(::migrations::Tx& tx);
Status Downgrade_1_0_13_6(::migrations::Tx& tx);

// 1.1.0.1: schedule attributes split from the dataset link.
Status Migrate_1_1_0_1(::migrations::Tx& tx);
Status Downgrade_1_1_0_1(::migrations::Tx& tx);

// 1.1.2.5: column formats moved into the column row.
Status Migrate_1_1_2_5(::migrations::Tx& tx);
Status Downgrade_1_1_2_5(::migrations::Tx& tx);

// 1.1.2.6: modules referenced by name.
Status Migrate_1_1_2_6(::migrations::Tx& tx);
Status Downgrade_1_1_2_6(::migrations::Tx& tx);

// 1.1.2.7: the service table.
Status Migrate_1_1_2_7(::migrations::Tx& tx);
Status Downgrade_1_1_2_7(::migrations::Tx& tx);

// 1.5.0.1 and 1.5.0.2: column formatter repairs (no undo).
Status Migrate_1_5_0_1(::migrations::Tx& tx);
Status Migrate_1_5_0_2(::migrations::Tx& tx);

}  // namespace manager::internal::migrations::data
