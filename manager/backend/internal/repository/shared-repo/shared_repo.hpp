#pragma once
// The share-link store: table shared and the link's datasets in shared_datasets. Every operation runs on
// the handle the extractor gives for the context, so inside the caller's transaction when there is one.
// A link is named by (owner, module, space, source); Get and GetByHash answer found = false, not an
// error, when no row matches.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/shared.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::shared_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct Key {
  std::uint64_t owner_id = 0;
  std::uint64_t source_id = 0;
  std::int64_t space = 0;
  std::string module_name;
};

struct Found {
  models::Shared shared;
  bool found = false;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // The first link (lowest id) of the key.
  virtual Result<Found> Get(const Ctx& ctx, const Key& key) = 0;
  // Every link of the key; found when there is at least one.
  virtual Result<std::vector<models::Shared>> List(const Ctx& ctx, const Key& key) = 0;
  // Every owner's links of one module, space and source.
  virtual Result<std::vector<models::Shared>> ListOfSource(const Ctx& ctx, const std::string& module_name,
                                                           std::int64_t space, std::uint64_t source_id) = 0;
  virtual Result<Found> GetByHash(const Ctx& ctx, const std::string& hash) = 0;
  // Inserts the link (create and update time now) and its dataset rows; sets Base.
  virtual Status Create(const Ctx& ctx, models::Shared& s) = 0;
  // Writes every column (update time now) and adds the dataset rows the link lists.
  virtual Status Update(const Ctx& ctx, models::Shared& s) = 0;
  // The listed ids that name a dataset (an empty list touches nothing).
  virtual Result<std::vector<std::uint64_t>> GetDatasetsById(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // The datasets the link opens (its rows of shared_datasets), in id order.
  virtual Result<std::vector<std::uint64_t>> ListLinkDatasets(const Ctx& ctx, std::uint64_t shared_id) = 0;
  virtual Status Delete(const Ctx& ctx, const models::Shared& s) = 0;
  virtual Status DeleteMany(const Ctx& ctx, const std::vector<models::Shared>& list) = 0;
  // Removes the link's dataset rows only.
  virtual Status ClearAssociation(const Ctx& ctx, const models::Shared& s) = 0;
  // Holds the transaction-scoped advisory lock of the key until the caller's transaction ends, so two
  // creations of one link cannot both find none.
  virtual Status LockKey(const Ctx& ctx, const Key& key) = 0;
};

std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::shared_repo
