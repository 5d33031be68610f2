// Reading, listing and locking datasets.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

Result<ResponseGet> useCase::Get(const UserContext& uc, std::uint64_t id, const GetParams& params) {
  constexpr const char* op = "Get";
  auto has = has_access(uc, id, ar::kAccessRead, op);
  // A failed check is passed on as an error; a check that worked but denies access becomes
  // "forbidden" on the next line.
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough access rights");
  // The view row carries the data source's name and type.
  auto view = d_.datasets->GetViewWithPreloads(
      uc, id, params.OrderColumns,
      {"DatasetLock", "Owner", "Columns", "Columns.Calculate", "Fields", "Local", "Datasource"});
  if (!view) return fail(view.error(), op, "GetViewWithPreloads");
  auto users = d_.rights_repo->GetUsers(uc, ar::kEntityDataset, id, true);
  if (!users) return fail(users.error(), op, "GetUsers");
  auto groups = d_.rights_repo->GetGroups(uc, ar::kEntityDataset, id, true);
  if (!groups) return fail(groups.error(), op, "GetGroups");
  // The level found by the access check goes back with the dataset, so the caller learns what the
  // user may do with it without asking again.
  return ResponseGet{std::move(*view), has->level, std::move(*users), std::move(*groups)};
}

Result<ResponseList> useCase::ListView(const UserContext& uc, dsr::ListViewParams params) {
  constexpr const char* op = "ListView";
  const auto* info = uc.CurrentUserInfo();
  // A caller without a user id is refused before any query is built.
  if (!info || !info->user_id) return forbidden("");
  auto readable = d_.access->QueryAccessRights(uc, {.Entity = ar::kEntityDataset, .Right = ar::kAccessRead});
  // The rights restriction becomes part of the listing query instead of being applied to the
  // finished page, where it would leave pages short.
  params.SubQuery = std::move(readable.query);
  auto page = d_.datasets->ListView(uc, params);
  if (!page) return fail(page.error(), op, "ListView");
  // Collects the ids of the page so that the access levels come from one call and not from one per
  // row.
  std::vector<std::uint64_t> ids;
  ids.reserve(page->Rows.size());
  for (const auto& v : page->Rows) ids.push_back(v.Dataset.Base.Id);
  auto levels = d_.access->GetAccessRightsMap(uc, {.Entity = ar::kEntityDataset, .EntityIds = ids});
  if (!levels) return fail(levels.error(), op, "GetAccessRightsMap");
  ResponseList out;
  out.Total = page->Total;
  out.Rows.reserve(page->Rows.size());
  for (auto& v : page->Rows) {
    auto it = levels->find(v.Dataset.Base.Id);
    // A row with no entry in the map is still listed, with the level "none". The lookup must
    // precede the move of v below.
    const ar::AccessRight level = it == levels->end() ? ar::kAccessNone : it->second;
    out.Rows.push_back({std::move(v), level});
  }
  return out;
}

// The checks run in order: role, existence, edit access, password, ownership. Nothing is written
// until all have passed.
Status useCase::Lock(const UserContext& uc, std::uint64_t id, const std::string& password) {
  constexpr const char* op = "Lock";
  const auto* info = uc.CurrentUserInfo();
  if (!d_.role_model->HasRoleAccess(info, kMaskChange)) return forbidden("not enough role rights");
  auto dataset = d_.datasets->GetByID(uc, id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("not enough role rights");
  if (auto st = check_password(uc, password, op); !st) return st;
  // Only the owner and super users may lock; an editor is told so instead of a success that stores nothing.
  auto owner = d_.rights_repo->GetOwner(uc, ar::kEntityDataset, id);
  // A failed owner lookup counts as "not the owner" and is not reported as an error; a super user
  // gets past it all the same.
  const bool is_owner = owner && info && info->user_id && owner->OwnerId == *info->user_id;
  if (!info->is_super_user && !is_owner) return forbidden("not enough access rights");
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // An error returned here makes the transaction fail, and it is wrapped a second time below
    // with the step "Transaction".
    if (auto s = d_.datasets->LockForDelete(tx, *info->user_id, id); !s) return fail(s.error(), op, "LockForDelete");
    return {};
  });
  if (!st) return fail(st.error(), op, "Transaction");
  return {};
}

}  // namespace manager::internal::use_cases::dataset_use_case
