#pragma once
// The registry table `service`: one row per service name. Every operation is one statement.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/tools/db/pool.hpp"
#include "gateway/internal/models/service.hpp"
#include "gateway/internal/user-context/user_context.hpp"

namespace gateway::internal::repository {

using models::Service;
using tools::platform::Result;
using user_context::UserContext;

struct ListParams {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;         // empty or one of kOrderColumns
  std::string OrderDirection;  // empty, "ASC" or "DESC"
};

// The columns a list may be ordered by.
inline constexpr const char* kOrderColumns[] = {
    "id",       "create_date", "update_date", "version", "display_name",         "front_url",
    "back_url", "name",        "type",        "status",  "log_file_request_path"};
bool is_order_column(std::string_view name);

class Interface {
 public:
  virtual ~Interface() = default;
  // The deleted row as it was; an empty record when no row had the id.
  virtual Result<Service> Delete(const UserContext& ctx, std::uint64_t id) = 0;
  // Deletes the row only while it is still the one read (same id and update_date): a service that
  // registered again meanwhile keeps its row. Returns whether a row went.
  virtual Result<bool> DeleteAsRead(const UserContext& ctx, const Service& s) = 0;
  virtual Result<Service> DeleteByName(const UserContext& ctx, const std::string& name) = 0;
  virtual Result<std::vector<Service>> GetAll(const UserContext& ctx) = 0;
  virtual Result<std::vector<Service>> GetAllWithFront(const UserContext& ctx) = 0;
  virtual Result<std::vector<Service>> GetAllWithLogs(const UserContext& ctx) = 0;
  virtual Result<Service> GetByName(const UserContext& ctx, const std::string& name) = 0;
  virtual Result<std::vector<Service>> GetByNames(const UserContext& ctx, const std::vector<std::string>& names) = 0;
  virtual Result<std::pair<std::vector<Service>, std::int64_t>> List(const UserContext& ctx, const ListParams& p) = 0;
  virtual Result<Service> Upsert(const UserContext& ctx, const Service& s) = 0;
};

std::shared_ptr<Interface> NewRepository(std::shared_ptr<tools::db::Pool> db);

}  // namespace gateway::internal::repository
