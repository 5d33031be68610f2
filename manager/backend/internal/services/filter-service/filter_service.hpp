#pragma once
// The checks a saved filter's create and update share: its name belongs to no other filter, and the
// dataset its options come from exists. Both run inside the caller's transaction: the name is locked
// there before it is checked, so two writes of one name at once store it once.

#include <cstdint>
#include <memory>

#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"

namespace manager::internal::services::filter_service {

using ::tools::platform::Ctx;
using ::tools::platform::Result;

class Service {
 public:
  virtual ~Service() = default;
  // The stored filter. 400 "already exists" (name) or "dataset not exists" (dataset_id) refuse it.
  virtual Result<models::Filter> Create(const Ctx& ctx, models::Filter filter) = 0;
  // Copies the received filter's texts, default value, dataset selection and custom selection into the
  // stored one (its id, owner and creation date stay) and writes it; a missing filter is 404.
  virtual Result<models::Filter> Update(const Ctx& ctx, std::uint64_t id, models::Filter filter) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewFilterService(std::shared_ptr<repository::filter_repo::Repository> filters,
                                          std::shared_ptr<repository::dataset_repo::Repository> datasets);

}  // namespace manager::internal::services::filter_service
