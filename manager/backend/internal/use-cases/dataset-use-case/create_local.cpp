// Creating a local dataset.
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

// Role, name and datasource are checked before anything is written. The dataset and its rights
// rows are then created in one transaction, and events and loading start only once it has
// succeeded. From that point a failure does not remove the stored dataset.
Result<models::Dataset> useCase::CreateLocalDataset(const UserContext& uc, const CreateLocalParams& p) {
  constexpr const char* op = "CreateLocalDataset";
  const auto* info = uc.CurrentUserInfo();
  if (!d_.role_model->HasRoleAccess(info, kMaskCreate)) return forbidden("Fail to create local dataset");
  // A null info gives an empty id. OwnerId then stays empty and the CreateOwner step is skipped.
  const std::optional<std::uint64_t> user_id = info ? info->user_id : std::nullopt;
  auto taken = d_.datasets->AlreadyExists(uc, 0, p.Name);
  if (!taken) return fail(taken.error(), op, "AlreadyExists");
  if (*taken) {
    auto e = se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}});
    e.Message = "Название уже используется";
    return std::unexpected(e.error());
  }
  // Existence is tested before rights, so an unknown datasource gives NotFound rather than a
  // refusal.
  if (p.DatasourceId) {
    auto exists = d_.datasources->ExistsByIds(uc, {*p.DatasourceId});
    if (!exists) return fail(exists.error(), op, "ExistsByIds");
    if (!*exists) return std::unexpected(se::NotFound("Not found datasource by id").error());
    auto has = d_.access->HasAccessRights(
        uc, {.EntityType = ar::kEntityDatasource, .EntityId = *p.DatasourceId, .Right = ar::kAccessRead});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return forbidden("not enough access rights");
  }

  models::Dataset d;
  // The row is stored as Loading because the data arrives later. If the load cannot be started,
  // the state is changed to Error below.
  d.State = models::DatasetState::Loading;
  d.DatasetType = std::string(models::dataset_type::kLocal);
  d.DataAccessRestriction = std::string(models::data_access_restriction::kAllowAll);
  d.Name = p.Name;
  d.Comment = p.Comment;
  if (p.Fields) d.Fields = *p.Fields;
  d.DatasourceId = p.DatasourceId;
  d.Internal = p.Internal;
  models::DatasetLocal local;
  local.ScheduleTime = p.ScheduleTime;
  local.CronString = p.CronString;
  local.PluginName = p.PluginName;
  local.ProgressType = p.ProgressType.value_or(0);
  d.Local = std::move(local);
  for (std::size_t i = 0; i < p.Columns.size(); ++i) {
    const auto& c = p.Columns[i];
    d.Columns.push_back(models::NewColumn(c.Name, c.Path, c.SourcePath, c.FieldType, user_id, c.BaseType,
                                          static_cast<std::int64_t>(i)));
  }
  // One past the last index used: three columns take 0, 1 and 2, and this becomes 3.
  d.ColumnIndex = static_cast<std::int64_t>(d.Columns.size());
  d.OwnerId = user_id;

  // Asked before the transaction, so a broken producer stops the call while nothing has been
  // stored.
  if (auto st = d_.column_producer->Broken(); !st) return fail(st.error(), op, "Broken");
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // Every local dataset has at least one column.
    if (d.Columns.empty()) return fail(Error("no column records to insert"), op, "Create");
    // Must come before Create, which stores the search text along with the rest of d.
    createSearchField(d);
    if (auto s = d_.datasets->Create(tx, d); !s) return fail(s.error(), op, "Create");
    // Create receives d itself, and its id is read only afterwards, since the rights rows refer to
    // it. The lambda captures d by reference, so the id is also there for the events and the load
    // after the transaction.
    const std::uint64_t id = d.Base.Id;
    if (auto s = d_.rights_repo->CreateUsers(tx, ar::kEntityDataset, id, p.Users); !s)
      return fail(s.error(), op, "CreateUsers");
    if (auto s = d_.rights_repo->CreateGroups(tx, ar::kEntityDataset, id, p.Groups); !s)
      return fail(s.error(), op, "CreateGroups");
    if (user_id) {
      if (auto s = d_.rights_repo->CreateOwner(tx, ar::kEntityDataset, id, *user_id); !s)
        return fail(s.error(), op, "CreateOwner");
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());

  // Events are sent after the transaction so that they name only stored columns. A failed send is
  // logged and the call goes on, because the dataset already exists.
  for (const auto& c : d.Columns) {
    if (auto s = d_.column_producer->EventCreate(uc, c.Base.Id); !s)
      d_.logs.error(
          fmt::format("dataset_use_case useCase CreateLocalDataset EventCreate failed: {}", s.error().what()));
  }
  if (auto s = d_.dataset_producer->EventCreate(uc, d.Base.Id); !s)
    d_.logs.error(fmt::format("dataset_use_case useCase CreateLocalDataset EventCreate failed: {}", s.error().what()));

  // The presence of Fields decides, not their number: an empty but present list still starts a
  // load.
  if (p.Fields) {
    // Internal wins over the datasource: an internal dataset with a DatasourceId gets
    // InternalLoad, not FirstLoadFromSource.
    const auto type = p.Internal       ? models::LoadDataType::InternalLoad
                      : p.DatasourceId ? models::LoadDataType::FirstLoadFromSource
                                       : models::LoadDataType::FirstLoad;
    if (auto start = d_.importer->StartLoadData(uc, d.Base.Id, static_cast<int>(type)); !start) {
      // The Error state has to be saved even if the request was cancelled, so the context drops
      // cancellation and is bounded by its own timeout instead. A failed start is recorded in the
      // dataset and not returned to the caller.
      const Ctx after = uc.ctx().without_cancel().with_timeout(kAfterFailureTimeout);
      if (auto s = d_.datasets->UpdateState(after, d.Base.Id, models::DatasetState::Error, start.error().what()); !s)
        return fail(s.error(), op, "UpdateState");
    }
  } else if (auto s = d_.importer->MakeEmptyCollection(uc, d.Base.Id); !s) {
    return std::unexpected(s.error());
  }
  attachDatasource(uc, d, op);
  return d;
}

}  // namespace manager::internal::use_cases::dataset_use_case
