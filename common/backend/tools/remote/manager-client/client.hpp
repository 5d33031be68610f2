#pragma once
// The client of the manager's module API (/api/module/v1): token and share checks, users, groups,
// datasets, dataset access checks and data queries. The manager is found through the gateway ("manager")
// once per process; every request carries Module-Name and Module-Token.
//
// Failures: an unreachable manager (not resolved before the context ends, or three sends that got no
// answer or an answer that did not decode) is the ServiceError "bad gateway" / "Manager can't be
// reached" / 502; any status other than 200 is the error "<Operation> return status code: <status>".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"

namespace tools::remote::manager_client {

using platform::Ctx;
using platform::Result;
using platform::Status;

// The data answer as it arrives (StreamDatasetData): each entry's key, then its rows and columns in the
// order the answer holds them, then its end. An error from a callback ends the exchange with it.
class DatasetDataSink {
 public:
  virtual ~DatasetDataSink() = default;
  virtual Status OnEntry(const std::string& key) = 0;
  virtual Status OnRow(nlohmann::json row) = 0;
  virtual Status OnColumns(std::vector<DatasetDataResponseColumns> columns) = 0;
  virtual Status OnEntryEnd() = 0;
};

class ManagerHTTPClient {
 public:
  virtual ~ManagerHTTPClient() = default;
  virtual Result<DatasetCheckAccessResponse> DatasetCheckAccess(const Ctx& ctx, uint64_t dataset_id,
                                                                const UserAccessInfo& user) = 0;
  virtual Result<GetDatasetResponse> GetDataset(const Ctx& ctx, uint64_t dataset_id) = 0;
  virtual Result<DatasetDataResponse> GetDatasetData(const Ctx& ctx, const DatasetDataRequest& request) = 0;
  // GetDatasetData with the answer handed to the sink while it is read, never held whole: each row is
  // decoded alone. Sent again (up to 3 attempts) only while no answer has begun. The errors are
  // GetDatasetData's; a body that does not decode is "GetDatasetData decode failed" around the cause.
  // Without an override, GetDatasetData's whole answer is handed on.
  virtual Status StreamDatasetData(const Ctx& ctx, const DatasetDataRequest& request, DatasetDataSink& sink);
  virtual Result<ConnectionParamsResponse> GetKestrovaneConnectionParams(const Ctx& ctx, uint64_t dataset_id) = 0;
  virtual Result<ShareResponseRow> GetSharedUserAccess(const Ctx& ctx, const std::string& hash) = 0;
  // LoadUsers of the one identifier; "user not found" when the manager returns none.
  virtual Result<UserResponse> GetUser(const Ctx& ctx, uint64_t user_id) = 0;
  virtual Result<ModuleHasAccessResponse> GetUserAccess(const Ctx& ctx, const std::string& token) = 0;
  virtual Result<std::vector<DatasetResponse>> ListDatasetsWithRights(const Ctx& ctx, uint64_t user_id,
                                                                      const std::vector<uint64_t>& dataset_ids) = 0;
  virtual Result<std::vector<GroupResponse>> LoadGroups(const Ctx& ctx, const std::vector<uint64_t>& ids) = 0;
  virtual Result<std::vector<UserResponse>> LoadUsers(const Ctx& ctx, const std::vector<uint64_t>& ids) = 0;
  // No entries: success without a request.
  virtual Status SaveLogs(const Ctx& ctx, const std::vector<SetLogRequest>& logs) = 0;
};
using ManagerHTTPClientPtr = std::shared_ptr<ManagerHTTPClient>;

// A missing HTTP client service, gateway client or options.log stops the process with "is nil!".
ManagerHTTPClientPtr NewManagerHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                          std::string module_name, std::string shared_secret_key,
                                          gateway_client::GatewayDiscoveryWrapper::Options options);

// The error of an unreachable manager (also used by the sharer client).
platform::Error ManagerUnreachable();

}  // namespace tools::remote::manager_client
