// 1.0.7.1: Dataset locks.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_1() {
  return versioned("1.0.7.1", "Create dataset-lock table", sql(R"sql(CREATE TABLE dataset_lock (
  owner_id bigint NOT NULL CONSTRAINT fk_dataset_lock_owner REFERENCES app_users (id) ON DELETE CASCADE,
  dataset_id bigint NOT NULL CONSTRAINT fk_dataset_lock_dataset REFERENCES dataset (id),
  PRIMARY KEY (owner_id, dataset_id), CONSTRAINT uk_dataset_lock_dataset UNIQUE (dataset_id));)sql"),
                   sql(R"sql(DROP TABLE dataset_lock;)sql"));
}

}  // namespace manager::internal::migrations
