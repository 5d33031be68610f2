#include "common/backend/tools/remote/manager-client/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/exchange.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::manager_client {

using gateway_client::GatewayDiscoveryWrapper;
using platform::fail;

platform::Error ManagerUnreachable() {
  return tools::server_errors::ServiceError(tools::server_errors::kBadGateway, "Manager can't be reached", "", 502)
      .error();
}

namespace {

constexpr const char* kApi = "api/module/v1/";

struct Call {
  const char* op = "";
  std::string method{};
  std::string path{};  // below the base URL's path
  http_client::QueryValues query{};
  std::optional<std::string> body{};
  http_client::Headers headers{};
};

http_client::QueryValues ids_query(const std::vector<uint64_t>& ids) {
  http_client::QueryValues q;
  for (auto id : ids) q["ids"].push_back(std::to_string(id));
  return q;
}

class Client : public ManagerHTTPClient {
 public:
  Client(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, std::string name, std::string secret,
         GatewayDiscoveryWrapper::Options opts)
      : http_(std::move(http)),
        name_(std::move(name)),
        secret_(std::move(secret)),
        manager_(std::move(gateway), "manager", std::move(opts)) {}

  Result<DatasetCheckAccessResponse> DatasetCheckAccess(const Ctx& ctx, uint64_t dataset_id,
                                                        const UserAccessInfo& user) override {
    return run<DatasetCheckAccessResponse>(ctx, {.op = "DatasetCheckAccess",
                                                 .method = "GET",
                                                 .path = fmt::format("{}dataset/{}/access", kApi, dataset_id),
                                                 .body = nlohmann::ordered_json(user).dump()});
  }

  Result<GetDatasetResponse> GetDataset(const Ctx& ctx, uint64_t dataset_id) override {
    return run<GetDatasetResponse>(ctx, {.op = "GetDataset",
                                         .method = "GET",
                                         .path = fmt::format("{}dataset/{}", kApi, dataset_id),
                                         .body = nlohmann::json::array({dataset_id}).dump()});
  }

  Result<DatasetDataResponse> GetDatasetData(const Ctx& ctx, const DatasetDataRequest& request) override {
    return run<DatasetDataResponse>(ctx, {.op = "GetDatasetData",
                                          .method = "POST",
                                          .path = std::string(kApi) + "dataset/data",
                                          .body = nlohmann::ordered_json(request).dump()});
  }

  Result<ConnectionParamsResponse> GetKestrovaneConnectionParams(const Ctx& ctx, uint64_t dataset_id) override {
    return run<ConnectionParamsResponse>(ctx, {.op = "GetKestrovaneConnectionParams",
                                               .method = "GET",
                                               .path = std::string(kApi) + "get-connection-params",
                                               .body = nlohmann::json{{"dataset_id", dataset_id}}.dump()});
  }

  Result<ShareResponseRow> GetSharedUserAccess(const Ctx& ctx, const std::string& hash) override {
    return run<ShareResponseRow>(ctx, {.op = "GetSharedUserAccess",
                                       .method = "POST",
                                       .path = std::string(kApi) + "shared/check-access",
                                       .headers = {{"Shared-Hash", hash}}});
  }

  Result<UserResponse> GetUser(const Ctx& ctx, uint64_t user_id) override {
    auto users = LoadUsers(ctx, {user_id});
    if (!users) return std::unexpected(users.error());
    if (users->empty()) return fail("user not found");
    return users->front();
  }

  Result<ModuleHasAccessResponse> GetUserAccess(const Ctx& ctx, const std::string& token) override {
    return run<ModuleHasAccessResponse>(ctx, {.op = "GetUserAccess",
                                              .method = "POST",
                                              .path = std::string(kApi) + "check-access",
                                              .body = nlohmann::json{{"token", token}}.dump()});
  }

  Result<std::vector<DatasetResponse>> ListDatasetsWithRights(const Ctx& ctx, uint64_t user_id,
                                                              const std::vector<uint64_t>& dataset_ids) override {
    auto q = ids_query(dataset_ids);
    q["user_id"].push_back(std::to_string(user_id));
    return run<std::vector<DatasetResponse>>(
        ctx, {.op = "ListDatasetsWithRights", .method = "GET", .path = std::string(kApi) + "dataset", .query = q});
  }

  Result<std::vector<GroupResponse>> LoadGroups(const Ctx& ctx, const std::vector<uint64_t>& ids) override {
    return run<std::vector<GroupResponse>>(
        ctx, {.op = "LoadGroups", .method = "GET", .path = std::string(kApi) + "group", .query = ids_query(ids)});
  }

  Result<std::vector<UserResponse>> LoadUsers(const Ctx& ctx, const std::vector<uint64_t>& ids) override {
    return run<std::vector<UserResponse>>(
        ctx, {.op = "LoadUsers", .method = "GET", .path = std::string(kApi) + "user", .query = ids_query(ids)});
  }

  Status SaveLogs(const Ctx& ctx, const std::vector<SetLogRequest>& logs) override {
    if (logs.empty()) return {};
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const auto& l : logs) body.push_back(nlohmann::ordered_json(l));
    auto r = run<nlohmann::json>(
        ctx, {.op = "SaveLogs", .method = "POST", .path = std::string(kApi) + "logs/", .body = body.dump()});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  template <class T>
  Result<T> run(const Ctx& ctx, Call call) {
    http_client::Headers h = call.headers;
    h.set("Module-Name", name_);
    h.set("Module-Token", secret_);
    T out{};
    auto kept = SendToService(
        ctx, manager_, http_->GetClient(),
        {.method = call.method, .path = call.path, .query = call.query, .headers = h, .json_body = call.body}, out);
    if (!kept) return std::unexpected(ManagerUnreachable());
    if (kept->status != 200) return fail(fmt::format("{} return status code: {}", call.op, kept->status_line()));
    return out;
  }

  HTTPClientServicePtr http_;
  std::string name_;
  std::string secret_;
  GatewayDiscoveryWrapper manager_;
};

}  // namespace

ManagerHTTPClientPtr NewManagerHTTPClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway,
                                          std::string module_name, std::string shared_secret_key,
                                          GatewayDiscoveryWrapper::Options options) {
  tools::di::NotNil(http);
  tools::di::NotNil(gateway);
  return std::make_shared<Client>(std::move(http), std::move(gateway), std::move(module_name),
                                  std::move(shared_secret_key), std::move(options));
}

}  // namespace tools::remote::manager_client
