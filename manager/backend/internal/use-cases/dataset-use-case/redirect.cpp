// The hand-over to the analytics product for a dataset loaded from one of its scripts.
#include <ctime>

#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

// Each part is padded to two digits so that the name keeps a fixed layout. User 7 on 3 March 2025
// at 14:05:09 gets "tmp_user_7_030325_140509": tm_mon counts from 0, so 2 + 1 gives 03, and
// tm_year counts from 1900, so 125 % 100 gives 25.
std::string GenerateTmpUserName(std::uint64_t user_id, const std::tm& t) {
  return fmt::format("tmp_user_{}_{:02}{:02}{:02}_{:02}{:02}{:02}", user_id, t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

// An absent list and a list without an "address" entry end in the same error. The first match
// wins, and its value is returned as it stands, even when empty.
Result<std::string> getKestroAddress(const app_models::DatasourceFields& fields) {
  if (fields) {
    for (const auto& f : *fields)
      if (f.Name == "address") return f.Value;
  }
  return std::unexpected(Error("fail to get kestro address from datasource fields"));
}

Result<std::string> getDatasetScriptID(const std::vector<models::DatasetField>& fields) {
  for (const auto& f : fields)
    if (f.Name == "id") return f.Value;
  return std::unexpected(Error("fail to get script id from dataset fields"));
}

}  // namespace

Result<std::string> useCase::Redirect(const UserContext& uc, std::uint64_t id) {
  constexpr const char* op = "Redirect";
  const auto* info = uc.CurrentUserInfo();
  // The user id becomes part of the guest login below, so a session without one is refused before
  // anything is read.
  if (!info || !info->user_id) return forbidden("");
  // A guest session shows the dataset's script: only for a caller who may read the dataset.
  auto has = has_access(uc, id, ar::kAccessRead, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights");
  auto dataset = d_.datasets->GetWithPreloads(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetWithPreloads");
  // The id is optional on a dataset, and the next step dereferences it.
  if (!dataset->DatasourceId) return bad_request("datasource does not exist");
  auto stored = d_.datasources->GetByID(uc, *dataset->DatasourceId);
  if (!stored) return fail(stored.error(), op, "GetByID");
  auto source = services::datasource_service::FromModel(*stored);
  if (auto st = d_.datasource_service->GetDecryptedFields(uc, source); !st)
    return fail(st.error(), op, "GetDecryptedFields");
  auto address = getKestroAddress(source.DecryptedFields);
  if (!address) return fail(address.error(), op, "getKestroAddress");
  auto script = getDatasetScriptID(dataset->Fields);
  if (!script) return fail(script.error(), op, "getDatasetScriptID");

  const std::time_t now = std::chrono::system_clock::to_time_t(d_.clock->now());
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent requests do not share a buffer as
  // they would with localtime. The login therefore carries the server's local time.
  localtime_r(&now, &local);
  const std::string login = GenerateTmpUserName(*info->user_id, local);
  // The URL below is built from the same address, login and script as this session, so the login
  // is generated once and passed to both calls.
  auto session = d_.analytics->Login(uc, *address, login, *script, true);
  if (!session) return fail(session.error(), op, "Login");
  auto url = d_.analytics->GetRedirectUrl(*address, login, *script, *session);
  if (!url) return fail(url.error(), op, "GetRedirectUrl");
  return url;
}

}  // namespace manager::internal::use_cases::dataset_use_case
