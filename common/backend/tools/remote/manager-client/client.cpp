#include "common/backend/tools/remote/manager-client/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/exchange.hpp"
#include "common/backend/tools/remote/manager-client/data_stream.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::manager_client {

using gateway_client::GatewayDiscoveryWrapper;
using platform::fail;
using platform::fail_wrap;

platform::Error ManagerUnreachable() {
  return tools::server_errors::ServiceError(tools::server_errors::kBadGateway, "Manager can't be reached", "", 502)
      .error();
}

namespace {

// A redirect's Location against the address it answered.
Result<std::string> ResolveLocation(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return fail("GetDatasetData redirect: bad Location");
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return fail("GetDatasetData redirect: bad Location");
  return std::string(out.buffer());
}

}  // namespace

Status ManagerHTTPClient::StreamDatasetData(const Ctx& ctx, const DatasetDataRequest& request, DatasetDataSink& sink) {
  auto whole = GetDatasetData(ctx, request);
  if (!whole) return std::unexpected(whole.error());
  for (auto& [key, data] : *whole) {
    KV_CHECK(sink.OnEntry(key));
    for (auto& row : data.rows) KV_CHECK(sink.OnRow(std::move(row)));
    KV_CHECK(sink.OnColumns(std::move(data.columns)));
    KV_CHECK(sink.OnEntryEnd());
  }
  return {};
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
                                          .path = std::string(kApi) + "dataset/data/",
                                          .body = nlohmann::ordered_json(request).dump()});
  }

  Status StreamDatasetData(const Ctx& ctx, const DatasetDataRequest& request, DatasetDataSink& sink) override {
    const std::string body = nlohmann::ordered_json(request).dump();
    http_client::Headers h;
    h.set("Module-Name", name_);
    h.set("Module-Token", secret_);
    h.set("Content-Type", "application/json");
    // Only an exchange that got no answer at all is tried again: the sink may hold rows of one that did.
    bool answered = false;
    Status outcome;
    auto st = manager_.Do(ctx, [&](const Ctx& c, const std::string& base) -> GatewayDiscoveryWrapper::Outcome {
      auto url = ServiceURL(base, std::string(kApi) + "dataset/data/");
      if (!url) return {true, std::unexpected(url.error())};
      DatasetDataParser parser(sink);
      int status = 0;
      std::string status_line, error_body, location;
      auto send = [&](const std::string& to) {
        status = 0;
        location.clear();
        error_body.clear();
        http_client::BodyStream stream;
        stream.idle = std::chrono::seconds(120);
        stream.on_head = [&](const http_client::Response& head) -> Status {
          answered = true;
          status = head.status;
          status_line = head.status_line();
          location = std::string(head.headers.get("Location"));
          return {};
        };
        stream.on_block = [&](std::string_view block) -> Status {
          if (status == 200) return parser.write(block);
          if (error_body.size() < 4096) error_body.append(block.substr(0, 4096 - error_body.size()));
          return {};
        };
        return http_->GetClient().stream(c, {.method = "POST", .url = to, .headers = h, .body = body},
                                         std::move(stream));
      };
      // The manager answers a path that differs from its route by a final slash with a 307 to the route.
      std::string to = *url;
      auto r = send(to);
      for (int hop = 0; r && (status == 307 || status == 308) && !location.empty() && hop < 3; ++hop) {
        auto next = ResolveLocation(to, location);
        if (!next) break;
        to = *next;
        r = send(to);
      }
      if (!answered) return {true, r ? Status{} : std::unexpected(r.error())};
      if (status != 200) {
        outcome = fail(fmt::format("GetDatasetData return status code: {}", status_line));
      } else if (!r) {
        outcome = std::unexpected(r.error());
      } else if (auto done = parser.finish(); !done) {
        outcome = fail_wrap(done.error(), "GetDatasetData decode failed");
      }
      return {false, {}};
    });
    if (!answered) return std::unexpected(ManagerUnreachable());
    (void)st;
    return outcome;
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
                                       .path = std::string(kApi) + "shared/check-access/",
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
                                              .path = std::string(kApi) + "check-access/",
                                              .body = nlohmann::json{{"token", token}}.dump()});
  }

  Result<std::vector<DatasetResponse>> ListDatasetsWithRights(const Ctx& ctx, uint64_t user_id,
                                                              const std::vector<uint64_t>& dataset_ids) override {
    auto q = ids_query(dataset_ids);
    q["user_id"].push_back(std::to_string(user_id));
    return run<std::vector<DatasetResponse>>(
        ctx, {.op = "ListDatasetsWithRights", .method = "GET", .path = std::string(kApi) + "dataset/", .query = q});
  }

  Result<std::vector<GroupResponse>> LoadGroups(const Ctx& ctx, const std::vector<uint64_t>& ids) override {
    return run<std::vector<GroupResponse>>(
        ctx, {.op = "LoadGroups", .method = "GET", .path = std::string(kApi) + "group/", .query = ids_query(ids)});
  }

  Result<std::vector<UserResponse>> LoadUsers(const Ctx& ctx, const std::vector<uint64_t>& ids) override {
    return run<std::vector<UserResponse>>(
        ctx, {.op = "LoadUsers", .method = "GET", .path = std::string(kApi) + "user/", .query = ids_query(ids)});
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
