#pragma once
// The plug-in process manager: runs each plug-in executable of plugins_path as a child process, started on
// first use ("run --network N --address A --name NAME"), waits until it answers, connects the manager's
// RPC client, watches it, fails the loads that ran on it when it ends and restarts it with a growing pause
// (none before the first restart, then 1 s, 2 s ... up to 30 s).
//
//   auto pm = NewService(plugins_repo, reject_loads, settings);
//   auto point = pm->Get("postgres-source");            // starts the process when it does not run
//   (*point)->Info();
//   pm->Shutdown();                                      // at the end of the run: every plug-in stopped
//
// Calls for one plug-in name (Get, Start, Reload, ForceStop) are serialised, so one process runs per name.
// Names are checked before anything is started, killed or deleted: only a file name matching
// ^[A-Za-z0-9._-]+$ (not "." or "..") that lies in plugins_path is a plug-in.
//
// Files per plug-in in plugin_socket_path (a private folder: made 0700, refused when another user owns
// it): "p-<name>.sock" and "p-<name>.pid" (mode 0600). A PID from a file is killed only when it is the
// current process of that plug-in or its executable (as procfs reports it) lies in plugins_path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/app-models/datasource.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"
#include "manager/backend/internal/tools/ms-manager/ms_point.hpp"

namespace manager::internal::services::ms_manager_service {

using tools::ms_manager::MsPoint;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct Settings {
  std::string plugins_path;
  std::string plugin_network = "unix";  // "unix" or "tcp"
  std::string plugin_socket_path = "/tmp/KESTROVANE/";
  // The folder of the users' uploads, handed to every plug-in in its environment: the file plug-ins open
  // only files inside it (none when it is empty).
  std::string upload_path;
  // TCP: the first plug-in listens on localhost at this port + 1, the next one on + 2, and so on; a restart
  // keeps its port. Each process gets a secret of its own that its connections must present.
  int64_t tcp_port_base = 2000;
  // A started process that does not answer within this time is killed and its start fails.
  std::chrono::milliseconds start_timeout{30'000};
  std::chrono::milliseconds start_poll{100};
  // Each call to a plug-in waits at most this long (zero: no limit); LoadData answers at once, the rows
  // follow as pushes.
  std::chrono::milliseconds call_timeout{300'000};
  // The longest pause before a restart, and one step of it.
  int max_restart_pause = 30;
  std::chrono::milliseconds restart_pause_unit{1000};
  std::function<void(const std::string&)> info, warn, error;
};

// Fails the running loads of a plug-in with the message and tells the browsers (the dataset repository's
// RejectPluginTasks with the broadcast of state 2 for each dataset).
using RejectLoads = std::function<Status(const std::string& plugin, const std::string& message)>;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::vector<service::ColumnInfo> ConvertColumnAppToService(const std::vector<models::Column>& columns) = 0;
  virtual std::vector<service::FieldValue> ConvertConnect(const std::vector<app_models::DatasourceField>& fields) = 0;
  virtual std::vector<service::FieldValue> ConvertQuery(const std::vector<models::DatasetField>& fields) = 0;
  virtual void ForceStop(const std::string& name) = 0;
  virtual Result<std::shared_ptr<MsPoint>> Get(const std::string& name) = 0;
  virtual std::vector<std::string> ListSql() = 0;
  virtual Status Reload(const std::string& name) = 0;
  virtual Result<std::shared_ptr<MsPoint>> Start(const std::string& name) = 0;
  // Stops every plug-in and joins the watchers; later starts fail.
  virtual void Shutdown() = 0;
  // The watcher threads held: one per running process, and at most one more that has ended and waits to be
  // joined (each ending watcher joins the one that ended before it).
  virtual std::size_t Watchers() = 0;
};

// True for a plug-in name: ^[A-Za-z0-9._-]+$, not "." or "..".
bool ValidPluginName(const std::string& name);

// Stops with "is nil!" when the registry is missing. A plugin_network other than "unix" or "tcp" counts as
// "unix". The socket folder is made (0700) here; when another user owns it every start fails.
std::shared_ptr<Interface> NewService(std::shared_ptr<repository::plugins_repo::Repository> plugins,
                                      RejectLoads reject_loads, Settings settings);

}  // namespace manager::internal::services::ms_manager_service
