/*
 * Replaces the remote manager in tests of code that loads users. A test fills users or sets
 * fail_users, hands the object to the service, then reads calls to see which ids were asked for.
 * LoadUsers holds the mutex for its whole body, but a test touching the fields directly takes no
 * lock, so that belongs before or after the service's calls. SaveLogs reports success, while the
 * remaining overrides share one error.
 */
#pragma once
// A manager client for tests: LoadUsers answers the users it holds (or fails when told to) and records
// each call; every other call fails (a test overrides those it needs).

#include <mutex>
#include <vector>

#include "common/backend/tools/remote/manager-client/client.hpp"

namespace dashboard::internal::services::theme_service::testing {

namespace mc = ::tools::remote::manager_client;

struct FakeManager : mc::ManagerHTTPClient {
  using Ctx = ::tools::platform::Ctx;
  template <class T>
  using Result = ::tools::platform::Result<T>;

  std::vector<mc::UserResponse> users;
  bool fail_users = false;
  std::mutex m;
  std::vector<std::vector<uint64_t>> calls;

  Result<std::vector<mc::UserResponse>> LoadUsers(const Ctx&, const std::vector<uint64_t>& ids) override {
    std::lock_guard l(m);
    // Recorded before the failure check, so a call that is told to fail is counted too.
    calls.push_back(ids);
    if (fail_users) return ::tools::platform::fail(mc::ManagerUnreachable());
    std::vector<mc::UserResponse> out;
    // The answer follows the order of users, not of ids, and the break gives a user once even when
    // ids repeats: users 1, 2 asked for as {2, 1, 2} come back as 1, 2. An id without a user is
    // left out, with no error.
    for (const auto& u : users)
      for (auto id : ids)
        if (u.id == id) {
          out.push_back(u);
          break;
        }
    return out;
  }

  Result<mc::DatasetCheckAccessResponse> DatasetCheckAccess(const Ctx&, uint64_t, const mc::UserAccessInfo&) override {
    return none();
  }
  Result<mc::GetDatasetResponse> GetDataset(const Ctx&, uint64_t) override { return none(); }
  Result<mc::DatasetDataResponse> GetDatasetData(const Ctx&, const mc::DatasetDataRequest&) override { return none(); }
  Result<mc::ConnectionParamsResponse> GetKestrovaneConnectionParams(const Ctx&, uint64_t) override { return none(); }
  Result<mc::ShareResponseRow> GetSharedUserAccess(const Ctx&, const std::string&) override { return none(); }
  Result<mc::UserResponse> GetUser(const Ctx&, uint64_t) override { return none(); }
  Result<mc::ModuleHasAccessResponse> GetUserAccess(const Ctx&, const std::string&) override { return none(); }
  Result<std::vector<mc::DatasetResponse>> ListDatasetsWithRights(const Ctx&, uint64_t,
                                                                  const std::vector<uint64_t>&) override {
    return none();
  }
  Result<std::vector<mc::GroupResponse>> LoadGroups(const Ctx&, const std::vector<uint64_t>&) override {
    return none();
  }
  ::tools::platform::Status SaveLogs(const Ctx&, const std::vector<mc::SetLogRequest>&) override { return {}; }

 private:
  // A bare std::unexpected converts to a Result of whatever value type, which lets overrides with
  // different results return the same call.
  static std::unexpected<::tools::platform::Error> none() { return ::tools::platform::fail("not used in this test"); }
};

}  // namespace dashboard::internal::services::theme_service::testing
