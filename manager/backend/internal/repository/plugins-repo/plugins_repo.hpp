#pragma once
// The plug-in registry (table plugin_ref): one row per installed plug-in executable.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/types/utc_time.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::plugins_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct PluginRef {
  ::tools::types::UTCTime create_date;  // set when the row is created
  std::string version;
  std::string name;   // the executable's file name (primary key), also its RPC service name
  std::string types;  // type codes joined by ","
  std::string names;  // display names joined by ", "
  bool status = false;
};

struct ListParams {
  std::optional<std::string> search;  // found inside any display name of a plug-in that has at least two
  std::optional<std::string> kind;    // case-insensitive containment in types
  int64_t offset = 0;
  int64_t limit = 30;
  std::string order_by;         // a column of plugin_ref (else a 400 validation error); empty: create_date DESC
  std::string order_direction;  // "", "ASC" or "DESC"
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status Create(const Ctx& ctx, const PluginRef& row) = 0;
  // No row: found false and no error.
  virtual Result<std::optional<PluginRef>> GetByFilename(const Ctx& ctx, const std::string& name) = 0;
  virtual Result<std::optional<PluginRef>> GetByPath(const Ctx& ctx, const std::string& name) = 0;
  virtual Result<std::vector<PluginRef>> GetPlugins(const Ctx& ctx) = 0;
  virtual Result<std::pair<std::vector<PluginRef>, int64_t>> List(const Ctx& ctx, const ListParams& params) = 0;
  // Writes every column by the primary key (insert when absent).
  virtual Status Update(const Ctx& ctx, const PluginRef& row) = 0;
  virtual Status UpdateStatus(const Ctx& ctx, const std::string& name, bool status) = 0;
  // Writes the version when not empty and the status only when true.
  virtual Status UpdateVersion(const Ctx& ctx, const PluginRef& row, const std::string& version, bool status) = 0;
};

std::shared_ptr<Repository> NewPluginRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::plugins_repo
