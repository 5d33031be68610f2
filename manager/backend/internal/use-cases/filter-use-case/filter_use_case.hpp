#pragma once
// The saved-filter operations: create, update and delete (each refused while the replication producer is
// broken, each sending its replication event after the commit), read one with its rights rows, read the
// dataset a filter takes its options from, and list. Levels on the entity "filter": read 1 for get and
// the associated dataset, edit 2 for update, full 3 on every id for delete. A create or update checks the
// name and writes in one transaction that holds the name's lock, so one name is stored once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/filter-service/filter_service.hpp"

namespace manager::internal::use_cases::filter_use_case {

namespace ar = repository::access_rights_repo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::user_context::UserContext;

// Input of create and update. An absent rights list (nullopt) leaves that kind of rows untouched on
// update; an empty one removes them all.
struct RequestCreate {
  std::string Name, Key, Position, Type, SubType, Action;
  std::optional<std::vector<ar::UsersRights>> UsersRights;
  std::optional<std::vector<ar::GroupsRights>> GroupsRights;
  bool HasDefaultValue = false;
  ::tools::types::RawJSON DefaultValue;  // absent, JSON null or empty: none
  std::optional<models::FilterDataset> DatasetSelect;
  std::optional<models::FilterCustomSelect> CustomSelect;
};

struct ResponseGet {
  models::Filter Filter;
  ar::AccessRight Rights = 0;
  std::vector<ar::UsersRights> UsersRights;
  std::vector<ar::GroupsRights> GroupsRights;
};

struct RequestList {
  std::int64_t Offset = 0, Limit = 30;
  std::string Search, OrderBy, OrderDirection;
  std::vector<std::uint64_t> IncludeIds;
};

struct FilterWithAccessRight {
  models::ViewFilter Filter;
  ar::AccessRight AccessRight = 0;
  template <class V>
  void visit(V& v) {
    Filter.visit(v);
    v("access_right", AccessRight);
  }
};

struct ListPage {
  std::vector<FilterWithAccessRight> rows;
  std::int64_t total = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::Filter> Create(const UserContext& uc, const RequestCreate& req) = 0;
  virtual Result<models::Filter> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) = 0;
  // The deleted rows (ids naming no filter are passed over, and still get their delete event).
  virtual Result<std::vector<models::Filter>> Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id) = 0;
  // The filter's dataset with its default associations, read with the filter's rights only.
  virtual Result<models::Dataset> GetAssociatedDataset(const UserContext& uc, std::uint64_t id,
                                                       std::uint64_t dataset_id) = 0;
  virtual Result<ListPage> List(const UserContext& uc, const RequestList& req) = 0;
};

struct Deps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<services::filter_service::Service> service;
  std::shared_ptr<repository::filter_repo::Repository> filters;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<ar::Repository> rights_repo;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> producer;
  // Where failed replication events are reported (the application log's errors).
  std::function<void(const std::string&)> log_error;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace manager::internal::use_cases::filter_use_case
