#pragma once
// Everything a user does with data sources: create, edit, delete one or several, read one with its
// sharing, list, read the connection form with secrets blanked, test the connection and list the tables
// of an SQL source. Data sources are protected entities of type "datasource"; writes touching several
// tables run in one transaction (one per data source when several are deleted).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/table.hpp"
#include "common/backend/tools/db/sql_logger.hpp"
#include "manager/backend/internal/app-models/datasource.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::datasource_use_case {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
namespace ar = repository::access_rights_repo;

struct RequestCreate {
  std::vector<ar::GroupsRights> Groups;
  std::vector<ar::UsersRights> Users;
};
using RequestUpdate = RequestCreate;

struct ResponseGet {
  models::Datasource Datasource;
  ar::AccessRight AccessRight = 0;
  std::vector<ar::UsersRights> UsersRights;
  std::vector<ar::GroupsRights> GroupsRights;
};

struct RequestListView {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;
  bool Sql = false;
};

struct ResponseListView {
  models::ViewDatasource Row;
  ar::AccessRight AccessRight = 0;
};

struct ListRemoteTablesParams {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The plug-in's verdict on the typed fields; a refused connection is false without an error. A secret
  // sent empty is taken from the stored field only when every other field equals its stored value.
  virtual Result<bool> CheckConnection(const UserContext& uc, app_models::Datasource ds) = 0;
  virtual Result<app_models::Datasource> Create(const UserContext& uc, app_models::Datasource ds,
                                                const RequestCreate& req) = 0;
  virtual Result<models::Datasource> Delete(const UserContext& uc, std::uint64_t id) = 0;
  // Refused whole when one identifier lacks level 3; then one transaction per data source.
  virtual Result<std::vector<models::Datasource>> DeleteMulti(const UserContext& uc,
                                                              const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id) = 0;
  virtual Result<std::vector<app_models::DatasourceField>> GetExposedConnectFieldsDecrypted(const UserContext& uc,
                                                                                            std::uint64_t id) = 0;
  virtual Result<std::pair<std::vector<::cache_connector::common::Table>, std::int64_t>> ListRemoteTables(
      const UserContext& uc, std::uint64_t id, const ListRemoteTablesParams& params) = 0;
  virtual Result<std::pair<std::vector<ResponseListView>, std::int64_t>> ListView(const UserContext& uc,
                                                                                  const RequestListView& req) = 0;
  // Answers the stored record as written (its plug-in unchanged).
  virtual Result<models::Datasource> Update(const UserContext& uc, app_models::Datasource ds,
                                            const RequestUpdate& req) = 0;
};

struct Deps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<services::access_rights_service::Service> access;
  std::shared_ptr<services::role_model_service::Service> role_model;
  std::shared_ptr<ar::Repository> rights_repo;
  std::shared_ptr<services::datasource_service::Interface> datasource_service;
  std::shared_ptr<services::importer_service::Interface> importer;
  std::shared_ptr<repository::datasource_repo::Repository> repo;
  std::shared_ptr<repository::plugins_repo::Repository> plugins_repo;
  std::shared_ptr<services::ms_manager_service::Interface> plugins;
  // The statement log of the short-lived engines on source databases (may be null).
  std::shared_ptr<::tools::db::SqlLogger> engine_log;
  // The application log's error lines (failed connection checks, with credentials redacted).
  std::function<void(const std::string&)> error;
};

// Each collaborator missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

// The text with credentials masked: "scheme://user:secret@" -> "scheme://user:***@", "PWD=secret" ->
// "PWD=***" (also password=, pwd=), and each of the given secret values (non-empty) -> "***".
std::string RedactCredentials(std::string text, const std::vector<std::string>& secrets = {});

}  // namespace manager::internal::use_cases::datasource_use_case
