#include "manager/backend/internal/use-cases/filter-use-case/filter_use_case.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::filter_use_case {

namespace se = ::tools::server_errors;
namespace ars = services::access_rights_service;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

namespace {

// The bound of a replication event sent after the request's commit.
constexpr std::chrono::seconds kEventTimeout{30};

Error forbidden() { return se::Forbidden("not enough access rights").error(); }

std::string failed(const char* method, const char* step) {
  return fmt::format("filter_use_case useCase {} {} failed", method, step);
}

models::Filter filter_of(const RequestCreate& r) {
  models::Filter f;
  f.Name = r.Name;
  f.Key = r.Key;
  f.Position = r.Position;
  f.Type = r.Type;
  f.SubType = r.SubType;
  f.Action = r.Action;
  f.HasDefaultValue = r.HasDefaultValue;
  // None, JSON null and an empty value are all stored as SQL NULL.
  if (!r.DefaultValue.empty() && r.DefaultValue.view() != "null") f.DefaultValue = r.DefaultValue;
  if (r.DatasetSelect) {
    f.DatasetSelect = *r.DatasetSelect;
    f.DatasetSelect.Dataset.reset();
    f.DatasetSelect.ViewColumn.reset();
    f.DatasetSelect.KeyColumn.reset();
  }
  f.CustomSelect = r.CustomSelect;
  return f;
}

class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.service);
    ::tools::di::NotNil(d_.filters);
    ::tools::di::NotNil(d_.datasets);
    ::tools::di::NotNil(d_.rights);
    ::tools::di::NotNil(d_.rights_repo);
    ::tools::di::NotNil(d_.producer);
    if (!d_.log_error) ::tools::di::NotNil(std::shared_ptr<int>());
  }

  Result<models::Filter> Create(const UserContext& uc, const RequestCreate& req) override {
    if (auto st = d_.producer->Broken(); !st) return fail_wrap(st.error(), failed("Create", "Broken"));
    models::Filter f = filter_of(req);
    const auto* info = uc.CurrentUserInfo();
    if (info && info->user_id) f.OwnerId = *info->user_id;
    models::Filter stored;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto made = d_.service->Create(tx, f);
      if (!made) return fail_wrap(made.error(), failed("Create", "Create"));
      stored = std::move(*made);
      const auto id = stored.Base.Id;
      if (req.UsersRights)
        KV_CHECK(
            wrap(d_.rights_repo->CreateUsers(tx, ar::kEntityFilter, id, *req.UsersRights), "Create", "CreateUsers"));
      if (req.GroupsRights)
        KV_CHECK(
            wrap(d_.rights_repo->CreateGroups(tx, ar::kEntityFilter, id, *req.GroupsRights), "Create", "CreateGroups"));
      if (stored.OwnerId)
        KV_CHECK(
            wrap(d_.rights_repo->CreateOwner(tx, ar::kEntityFilter, id, *stored.OwnerId), "Create", "CreateOwner"));
      return {};
    });
    if (!s) return std::unexpected(s.error());
    event(uc, "Create", stored.Base.Id);
    return stored;
  }

  Result<models::Filter> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) override {
    KV_CHECK(require(uc, id, ar::kAccessEdit, "Update"));
    if (auto st = d_.producer->Broken(); !st) return fail_wrap(st.error(), failed("Update", "Broken"));
    models::Filter stored;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto saved = d_.service->Update(tx, id, filter_of(req));
      if (!saved) return fail_wrap(saved.error(), failed("Update", "Update"));
      stored = std::move(*saved);
      if (req.UsersRights) {
        KV_CHECK(wrap(d_.rights_repo->DeleteUsers(tx, ar::kEntityFilter, id), "Update", "DeleteUsers"));
        KV_CHECK(
            wrap(d_.rights_repo->CreateUsers(tx, ar::kEntityFilter, id, *req.UsersRights), "Update", "CreateUsers"));
      }
      if (req.GroupsRights) {
        KV_CHECK(wrap(d_.rights_repo->DeleteGroups(tx, ar::kEntityFilter, id), "Update", "DeleteGroups"));
        KV_CHECK(
            wrap(d_.rights_repo->CreateGroups(tx, ar::kEntityFilter, id, *req.GroupsRights), "Update", "CreateGroups"));
      }
      return {};
    });
    if (!s) return std::unexpected(s.error());
    event(uc, "Update", id);
    return stored;
  }

  Result<std::vector<models::Filter>> Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) override {
    auto all = d_.rights->HasAllAccessRights(
        uc, ars::VerifyAllParams{.Entity = ar::kEntityFilter, .EntityIds = ids, .Right = ar::kAccessFull});
    if (!all) return fail_wrap(all.error(), failed("Delete", "HasAllAccessRights"));
    if (!all->allowed) return std::unexpected(forbidden());
    if (auto st = d_.producer->Broken(); !st) return fail_wrap(st.error(), failed("Delete", "Broken"));
    std::vector<models::Filter> deleted;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto rows = d_.filters->Delete(tx, ids);
      if (!rows) return fail_wrap(rows.error(), failed("Delete", "Delete"));
      deleted = std::move(*rows);
      for (const auto& f : deleted) {
        KV_CHECK(wrap(d_.rights_repo->DeleteUsers(tx, ar::kEntityFilter, f.Base.Id), "Delete", "DeleteUsers"));
        KV_CHECK(wrap(d_.rights_repo->DeleteGroups(tx, ar::kEntityFilter, f.Base.Id), "Delete", "DeleteGroups"));
        KV_CHECK(wrap(d_.rights_repo->DeleteOwner(tx, ar::kEntityFilter, f.Base.Id), "Delete", "DeleteOwner"));
      }
      return {};
    });
    if (!s) return std::unexpected(s.error());
    for (auto id : ids) event(uc, "Delete", id);
    return deleted;
  }

  Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id) override {
    ResponseGet out;
    out.Rights = KV_TRY(require(uc, id, ar::kAccessRead, "Get"));
    auto f = d_.filters->GetWithPreloads(uc, id);
    if (!f) return fail_wrap(f.error(), failed("Get", "GetWithPreloads"));
    out.Filter = std::move(*f);
    auto users = d_.rights_repo->GetUsers(uc, ar::kEntityFilter, id, true);
    if (!users) return fail_wrap(users.error(), failed("Get", "GetUsers"));
    out.UsersRights = std::move(*users);
    auto groups = d_.rights_repo->GetGroups(uc, ar::kEntityFilter, id, true);
    if (!groups) return fail_wrap(groups.error(), failed("Get", "GetGroups"));
    out.GroupsRights = std::move(*groups);
    return out;
  }

  Result<models::Dataset> GetAssociatedDataset(const UserContext& uc, std::uint64_t id,
                                               std::uint64_t dataset_id) override {
    KV_CHECK(require(uc, id, ar::kAccessRead, "GetAssociatedDataset"));
    auto f = d_.filters->GetWithPreloads(uc, id);
    if (!f) return fail_wrap(f.error(), failed("GetAssociatedDataset", "GetWithPreloads"));
    if (f->DatasetSelect.DatasetId == 0 || f->DatasetSelect.DatasetId != dataset_id)
      return std::unexpected(se::NotFound("current filter has no associated dataset").error());
    auto d = d_.datasets->GetWithPreloads(uc, dataset_id);
    if (!d) return fail_wrap(d.error(), failed("GetAssociatedDataset", "GetWithPreloads"));
    return d;
  }

  Result<ListPage> List(const UserContext& uc, const RequestList& req) override {
    const auto* info = uc.CurrentUserInfo();
    if (info == nullptr || !info->user_id) return std::unexpected(forbidden());
    auto base =
        d_.rights->QueryAccessRights(uc, ars::QueryParams{.Entity = ar::kEntityFilter, .Right = ar::kAccessRead});
    repository::filter_repo::ListParams p;
    p.SubQuery = base.query;
    p.Limit = req.Limit;
    p.Offset = req.Offset;
    p.OrderBy = req.OrderBy;
    p.OrderDirection = req.OrderDirection;
    p.Search = req.Search;
    p.IncludeIds = req.IncludeIds;
    auto page = d_.filters->List(uc, p);
    if (!page) return fail_wrap(page.error(), failed("List", "List"));
    std::vector<std::uint64_t> ids;
    for (const auto& r : page->rows) ids.push_back(r.Filter.Base.Id);
    auto levels =
        d_.rights->GetAccessRightsMap(uc, ars::GetMultipleParams{.Entity = ar::kEntityFilter, .EntityIds = ids});
    if (!levels) return fail_wrap(levels.error(), failed("List", "GetAccessRightsMap"));
    ListPage out;
    out.total = page->total;
    for (auto& r : page->rows) {
      auto it = levels->find(r.Filter.Base.Id);
      out.rows.push_back({std::move(r), it == levels->end() ? ar::kAccessNone : it->second});
    }
    return out;
  }

 private:
  static Status wrap(Status s, const char* method, const char* step) {
    if (!s) return fail_wrap(s.error(), failed(method, step));
    return {};
  }

  // The caller's level on the filter when it reaches `level`, else the 403.
  Result<ar::AccessRight> require(const UserContext& uc, std::uint64_t id, ar::AccessRight level, const char* op) {
    auto has = d_.rights->HasAccessRights(
        uc, ars::VerifyParams{.EntityType = ar::kEntityFilter, .EntityId = id, .Right = level});
    if (!has) return fail_wrap(has.error(), failed(op, "HasAccessRights"));
    if (!has->allowed) return std::unexpected(forbidden());
    return has->level;
  }

  // After the commit; a failure is logged and does not change the answer.
  void event(const UserContext& uc, const char* op, std::uint64_t id) {
    const Ctx ctx = static_cast<const Ctx&>(uc).without_cancel().with_timeout(kEventTimeout);
    Status st = std::string_view(op) == "Create"   ? d_.producer->EventCreate(ctx, id)
                : std::string_view(op) == "Update" ? d_.producer->EventUpdate(ctx, id)
                                                   : d_.producer->EventDelete(ctx, id);
    if (!st)
      d_.log_error(fmt::format("filter_use_case useCase {} Event{} {} failed: {}", op, op, id, st.error().what()));
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::filter_use_case
