#pragma once
// The plug-in registry (table plugin_ref): the rows the start-up checks (the rest comes with the plug-in
// host).

#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/repository/db/injector.hpp"

namespace manager::internal::repository::plugins_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct PluginRef {
  std::string version;
  std::string name;   // the executable's file name
  std::string types;  // type codes joined by ","
  std::string names;  // display names joined by ", "
  bool status = false;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<std::vector<PluginRef>> GetPlugins(const Ctx& ctx) = 0;
  virtual Status UpdateStatus(const Ctx& ctx, const std::string& name, bool status) = 0;
};

std::shared_ptr<Repository> NewPluginRepo(std::shared_ptr<db::Extractor> extractor);

}  // namespace manager::internal::repository::plugins_repo
