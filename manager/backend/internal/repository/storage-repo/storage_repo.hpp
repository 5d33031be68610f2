#pragma once
// The export records (table storage): created with their creation time when an export starts, saved with
// their archive's path and status 1 when it ends.

#include <memory>

#include "manager/backend/internal/models/records.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::storage_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the record with nothing but its creation time (now); sets Id and CreateDate.
  virtual Status Create(const Ctx& ctx, models::Storage& s) = 0;
  // Writes every column of the record.
  virtual Status Save(const Ctx& ctx, const models::Storage& s) = 0;
};

std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::storage_repo
