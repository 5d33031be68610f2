#pragma once
// The saved filters of table filter and their list view view_filter. Every statement runs on the
// transaction the context carries, else on the metadata database; the store never opens one. Writes store
// the filter's own columns only: the owner, dataset and column records a filter carries are never written.
//
//   KV_CHECK(repo->LockName(tx, name));                 // inside the transaction that checks and writes
//   if (KV_TRY(repo->AlreadyExists(tx, 0, name))) ...   // then Create
//
// The table has no unique rule on name: a name check and the write that follows are atomic only under
// LockName, which holds a transaction lock on the name until the commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::repository::filter_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A list page. SubQuery is a base query already narrowed by access rights (its table is replaced by the
// view); without one the whole view is listed. OrderBy names a column of ListColumns() (anything else falls
// back to the newest first); OrderDirection is empty, ASC or DESC. Search matches the name without regard to
// case, "%", "_" and "\" taken literally. A non-empty IncludeIds keeps only those filters and loads their
// dataset and columns.
struct ListParams {
  std::optional<::db_connector::Query> SubQuery;
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  std::vector<std::uint64_t> IncludeIds;
};

struct ListPage {
  std::vector<models::ViewFilter> rows;
  std::int64_t total = 0;  // rows under the conditions, before paging
};

// The columns of view_filter a list may be ordered by.
const std::vector<std::string_view>& ListColumns();

class Repository {
 public:
  virtual ~Repository() = default;
  // The filter with its dataset (no associations), view column and key column; missing: 404 "not found".
  virtual Result<models::Filter> GetWithPreloads(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<ListPage> List(const Ctx& ctx, const ListParams& params) = 0;
  // Inserts the row; the result carries the new id and both dates.
  virtual Result<models::Filter> Create(const Ctx& ctx, models::Filter filter) = 0;
  // Writes every column of the row with this id; update_date becomes now, create_date is written as given.
  virtual Result<models::Filter> Update(const Ctx& ctx, std::uint64_t id, models::Filter filter) = 0;
  // Deletes the rows with these ids and answers them; unknown ids are no error, an empty list deletes nothing.
  virtual Result<std::vector<models::Filter>> Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Whether a filter other than id has exactly this name.
  virtual Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) = 0;
  // A transaction lock on the name, held until the commit; outside a transaction an error.
  virtual Status LockName(const Ctx& ctx, const std::string& name) = 0;
};

// Each dependency missing stops start-up with "is nil!". The users repository loads the list's owners.
std::shared_ptr<Repository> NewFilterRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                          std::shared_ptr<users_repo::Repository> users);

}  // namespace manager::internal::repository::filter_repo
