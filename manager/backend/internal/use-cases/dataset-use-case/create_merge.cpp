// Creating a merged dataset.
#include <charconv>

#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace {

// Accepts only text that is a whole unsigned decimal number: "42" gives 42, while "", "-1", "42a"
// and a number too large for 64 bits give nullopt. Callers use this to tell ids from other text.
std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character that is not a digit and reports no error, so "42a" is
  // caught only by comparing end with the end of the text.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

Error field_error(const std::string& field, const std::string& key) {
  return se::ValidationError({{field, se::ValidationErrorField{field, key, ""}}}).error();
}

}  // namespace

// With a datasource, only the name and the datasource's existence are checked, and the join
// entries are not looked at. Without one, each entry must carry the id of a dataset that passes
// the checks below. The read right on the datasource is checked by CreateDatasetMerge before this
// call.
Status useCase::validate(const UserContext& uc, const RequestCreateMerge& req) {
  auto taken = d_.datasets->AlreadyExists(uc, 0, req.Name);
  if (!taken) return std::unexpected(taken.error().wrap("dataset_join service validate AlreadyExists failed"));
  if (*taken) return std::unexpected(field_error("name", "exists"));
  if (req.DatasourceId) {
    auto exists = d_.datasources->ExistsByIds(uc, {*req.DatasourceId});
    if (!exists) return std::unexpected(exists.error().wrap("dataset_join service validate ExistsByIds failed"));
    if (!*exists) return std::unexpected(field_error("datasource_id", "datasource id not found"));
    return {};
  }
  // Duplicates are kept: a dataset that appears in two entries is listed twice and checked twice.
  std::vector<std::uint64_t> ids;
  for (const auto& e : req.Join) {
    if (!e.Id) return std::unexpected(field_error("id", "dataset id not found"));
    ids.push_back(*e.Id);
  }
  auto exists = d_.datasets->ExistsByIds(uc, ids);
  if (!exists) return std::unexpected(exists.error().wrap("dataset_join service validate ExistsByIds failed"));
  if (!*exists) return std::unexpected(field_error("id", "dataset id not found"));
  // Every joined dataset must be a local one the caller may read; one with row restrictions only when the
  // caller edits it (restrictions apply below edit level and a join would show the rows they hide).
  for (std::uint64_t id : ids) {
    auto d = d_.datasets->GetByID(uc, id);
    if (!d) return std::unexpected(d.error().wrap("dataset_join service validate GetByID failed"));
    // A dataset of another type gets the same error as a missing id.
    if (d->DatasetType != models::dataset_type::kLocal)
      return std::unexpected(field_error("id", "dataset id not found"));
    auto has =
        d_.access->HasAccessRights(uc, {.EntityType = ar::kEntityDataset, .EntityId = id, .Right = ar::kAccessRead});
    if (!has) return std::unexpected(has.error().wrap("dataset_join service validate HasAccessRights failed"));
    if (!has->allowed) return forbidden("not enough access rights");
    // The comparison needs the access rights to be ordered from weaker to stronger. A caller with
    // read level passes for a kAllowAll dataset and is refused under another restriction.
    if (d->DataAccessRestriction != models::data_access_restriction::kAllowAll && has->level < ar::kAccessEdit)
      return forbidden("not enough access rights");
  }
  return {};
}

// Stores a new column for each requested one and returns two lists in the same order: the join
// columns, which refer to the new ids, and the columns themselves. It writes through the context
// it is given, so the caller's transaction covers these rows.
Result<std::pair<std::vector<models::DatasetJoinColumn>, std::vector<models::Column>>> useCase::createColumns(
    const Ctx& ctx, const std::vector<JoinColumnInfo>& columns) {
  std::vector<models::DatasetJoinColumn> joins;
  std::vector<models::Column> made;
  for (const auto& jc : columns) {
    // These defaults stand when no Id is given or when the lookup fails: empty paths and field
    // type, with Text as the base type.
    std::string path, source_path, field_type;
    auto base = ::cache_connector::common::ColumnType::Text;
    if (jc.Id) {
      // The Id has two meanings. "15" is the id of an existing column whose paths and types are
      // copied, while "orders.total" is used directly as the path and takes its type from the
      // request.
      if (auto id = decimal(jc.Id)) {
        if (auto c = d_.columns->Get(ctx, *id)) {
          path = c->Path;
          source_path = c->SourcePath;
          field_type = c->FieldType;
          base = c->BaseType;
        } else {
          d_.logs.error("dataset_use_case useCase createColumns Get failed");
        }
      } else {
        path = source_path = *jc.Id;
        field_type = jc.Type.value_or("");
        if (jc.Type) base = ::cache_connector::sql_helpers::DetectBaseType(*jc.Type);
      }
    }
    auto column = models::NewColumn(jc.Name, path, source_path, field_type, std::nullopt, base, 0);
    if (auto st = d_.columns->Create(ctx, column); !st)
      return std::unexpected(st.error().wrap("dataset_use_case useCase createColumns Create failed"));
    models::DatasetJoinColumn j;
    // The id is read after Create has been given the column, and before the column is moved into
    // made.
    j.ColumnId = column.Base.Id;
    j.Name = jc.Name;
    j.Type = jc.Type;
    joins.push_back(std::move(j));
    made.push_back(std::move(column));
  }
  return std::make_pair(std::move(joins), std::move(made));
}

// Turns the ids in a join entry into the collection names and column paths kept with the join. For
// a datasource merge it returns empty metadata without any lookup.
Result<models::DatasetJoinMetadata> useCase::getJoinInfo(const Ctx& ctx, std::optional<std::uint64_t> datasource_id,
                                                         const JoinTableInfo& entry) {
  models::DatasetJoinMetadata m;
  if (datasource_id) return m;
  // Maps a dataset id to its collection name. A dataset without a Local part has no such name and
  // is reported as not found.
  auto current = [&](std::uint64_t id) -> Result<std::string> {
    auto d = d_.datasets->GetByID(ctx, id);
    if (!d) return std::unexpected(d.error().wrap("dataset_join useCase getJoinInfo GetByID failed"));
    if (!d->Local) return std::unexpected(field_error("id", "dataset id not found"));
    return d->Local->CollectionName;
  };
  // Missing or non-numeric text gives an empty path, not an error. A numeric id whose column
  // cannot be read is an error.
  auto path = [&](const std::optional<std::string>& text) -> Result<std::string> {
    auto id = decimal(text);
    if (!id) return std::string();
    auto c = d_.columns->Get(ctx, *id);
    if (!c) return std::unexpected(c.error().wrap("dataset_join useCase getJoinInfo Get failed"));
    return c->Path;
  };
  if (entry.Id) {
    auto name = current(*entry.Id);
    if (!name) return std::unexpected(name.error());
    m.CurrentCollection = *name;
  }
  // A JoinTable that is not an id is remembered here and reported only after both column lookups,
  // so a failed lookup takes precedence. With JoinTable "abc" and an unreadable JoinColumn "7",
  // the caller gets the lookup error.
  std::optional<Error> parse_error;
  if (entry.JoinTable) {
    if (auto id = decimal(entry.JoinTable)) {
      auto name = current(*id);
      if (!name) return std::unexpected(name.error());
      m.JoinTablePath = *name;
    } else {
      parse_error = Error(fmt::format("join_table {} is not a dataset id", *entry.JoinTable));
    }
  }
  auto column = path(entry.JoinColumn);
  if (!column) return std::unexpected(column.error());
  m.JoinColumnPath = *column;
  auto key = path(entry.ForeignKey);
  if (!key) return std::unexpected(key.error());
  m.ForeignKeyPath = *key;
  if (parse_error) return std::unexpected(*parse_error);
  return m;
}

// Creates an index on the join column in the joined table's collection, for entries that name all
// three parts of the join. It runs as a background job with nobody to return an error to, so a
// failure is logged and the next entry is tried.
void useCase::createIndexes(const Ctx& ctx, const std::vector<JoinTableInfo>& entries) {
  for (const auto& e : entries) {
    if (!e.ForeignKey || !e.JoinTable || !e.JoinColumn) continue;
    // Text that is not a number becomes id 0 here. The Local relation is requested because it
    // holds the collection name. The column is looked up even if this call fails, so both failures
    // reach the log.
    auto d = d_.datasets->GetWithPreloads(ctx, decimal(e.JoinTable).value_or(0), {"Local"});
    if (!d)
      d_.logs.error(fmt::format("dataset_use_case useCase createIndexes GetWithPreloads failed: {}", d.error().what()));
    auto c = d_.columns->Get(ctx, decimal(e.JoinColumn).value_or(0));
    if (!c) d_.logs.error(fmt::format("dataset_use_case useCase createIndexes Get failed: {}", c.error().what()));
    if (c && d && d->Local) {
      if (auto st = d_.cache->CreateIndex(ctx, d->Local->CollectionName, c->Path); !st)
        d_.logs.error(fmt::format("dataset_use_case useCase createIndexes CreateIndex failed: {}", st.error().what()));
    }
  }
}

// Checks run first, then one transaction writes the columns, the dataset and its rights, and the
// row count is left to a background job. Unlike CreateLocalDataset, it insists on a user id,
// because the owner row is always written and dereferences it.
Result<ResponseCreateMerge> useCase::CreateDatasetMerge(const UserContext& uc, const RequestCreateMerge& req) {
  constexpr const char* op = "CreateDatasetMerge";
  const auto* info = uc.CurrentUserInfo();
  if (!info || !info->user_id) return forbidden("");
  if (!d_.role_model->HasRoleAccess(info, kMaskCreate)) return forbidden("not enough role rights");
  // Tested before any write or queued job, so a broken producer leaves nothing behind.
  if (auto st = d_.dataset_producer->Broken(); !st) return fail(st.error(), op, "Broken");
  if (req.DatasourceId) {
    auto has = d_.access->HasAccessRights(
        uc, {.EntityType = ar::kEntityDatasource, .EntityId = *req.DatasourceId, .Right = ar::kAccessRead});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return forbidden("not enough access rights");
  }
  if (auto st = validate(uc, req); !st)
    return std::unexpected(st.error().wrap("dataset_join service Create validate failed"));
  // This job needs only the datasets named in the request, so it can be queued before the new one
  // exists. It is therefore queued even if the transaction fails later. The entries are copied and
  // cancellation is dropped because the job may outlive the request.
  if (!req.DatasourceId) {
    const Ctx bg = uc.ctx().without_cancel();
    background("createIndexes", [this, bg, entries = req.Join]() { createIndexes(bg, entries); });
  }

  models::Dataset d;
  // Starts as Loaded, since no import is started for a merged dataset.
  d.State = models::DatasetState::Loaded;
  d.DatasetType = std::string(models::dataset_type::kJoined);
  d.DataAccessRestriction = std::string(models::data_access_restriction::kAllowAll);
  d.Name = req.Name;
  d.Comment = req.Comment;
  d.DatasourceId = req.DatasourceId;
  d.OwnerId = info->user_id;
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    createSearchField(d);
    // Each entry stores its columns and resolves its metadata before the dataset row is created,
    // all on tx. The first error ends the lambda and skips the remaining steps.
    for (const auto& e : req.Join) {
      auto made = createColumns(tx, e.Columns);
      if (!made) return std::unexpected(made.error().wrap("dataset_join service Create createColumns failed"));
      auto meta = getJoinInfo(tx, req.DatasourceId, e);
      if (!meta) return std::unexpected(meta.error().wrap("dataset_join service Create getJoinInfo failed"));
      models::DatasetJoin j;
      j.Name = e.Name;
      j.Scheme = e.Scheme;
      j.JoinType = e.JoinType;
      j.JoinTable = e.JoinTable;
      j.JoinColumn = e.JoinColumn;
      j.ForeignKey = e.ForeignKey;
      j.Columns = std::move(made->first);
      j.Metadata = std::move(*meta);
      // The columns of all entries end up in one flat list, while each join keeps its own
      // references. Entries with three and two columns give five items in d.Columns and two in
      // d.Join.
      for (auto& c : made->second) d.Columns.push_back(std::move(c));
      d.Join.push_back(std::move(j));
    }
    // Comes after the loop because d must already hold its joins and columns, and before the
    // rights rows because they need its id.
    if (auto s = d_.datasets->Create(tx, d); !s)
      return std::unexpected(s.error().wrap("dataset_join service Create Create failed"));
    const std::uint64_t id = d.Base.Id;
    if (auto s = d_.rights_repo->CreateUsers(tx, ar::kEntityDataset, id, req.Users); !s)
      return std::unexpected(s.error().wrap("dataset_join service Create CreateUsers failed"));
    if (auto s = d_.rights_repo->CreateGroups(tx, ar::kEntityDataset, id, req.Groups); !s)
      return std::unexpected(s.error().wrap("dataset_join service Create CreateGroups failed"));
    if (auto s = d_.rights_repo->CreateOwner(tx, ar::kEntityDataset, id, *info->user_id); !s)
      return std::unexpected(s.error().wrap("dataset_join service Create CreateOwner failed"));
    return {};
  });
  if (!st) return std::unexpected(st.error());

  // The first row count, after the answer.
  const Ctx bg = uc.ctx().without_cancel();
  // Copied out because d is moved into the response below, while the job may still be waiting to
  // run.
  const std::uint64_t id = d.Base.Id;
  background("CollectMetadata", [this, bg, id]() {
    auto meta = d_.metadata->CollectMetadata(bg, id);
    if (!meta) {
      d_.logs.error(fmt::format("dataset_join service Create CollectMetadata failed: {}", meta.error().what()));
      return;
    }
    // Carries just the id and the new metadata. The job cannot use d, which belongs to the
    // request.
    models::Dataset counted;
    counted.Base.Id = id;
    counted.Metadata = *meta;
    if (auto s = d_.datasets->Update(bg, counted); !s) {
      d_.logs.error(fmt::format("dataset_join service Create Update failed: {}", s.error().what()));
      return;
    }
    // Sent only after the update succeeded, so browsers are not told of a count that was not
    // stored.
    d_.browsers->BroadcastDatasetMetadataChanged(id, nlohmann::ordered_json{{"count", meta->Count}});
  });
  // Only logged on failure, since the dataset is already stored and the caller should still
  // receive it.
  if (auto s = d_.dataset_producer->EventCreate(uc, id); !s)
    d_.logs.error(fmt::format("dataset_use_case useCase CreateDatasetMerge EventCreate failed: {}", s.error().what()));
  attachDatasource(uc, d, "CreateDatasetMerge");
  ResponseCreateMerge out;
  out.Dataset = std::move(d);
  return out;
}

}  // namespace manager::internal::use_cases::dataset_use_case
