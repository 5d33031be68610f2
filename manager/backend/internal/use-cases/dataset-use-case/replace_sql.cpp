// Replacing a dataset's query, and its preview.
#include <algorithm>
#include <set>

#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace ars = services::access_rights_service;
namespace cs = column_status;
using ColumnDescription = ::manager::internal::tools::ms_manager::ColumnDescription;
using models::DatasetState;

namespace {

// GetColumns and GetRows both take the query in this form, so the description and the preview rows
// come from the same "sql" field.
std::vector<::service::FieldValue> query_fields(const std::string& sql) { return {{.Name = "sql", .Value = sql}}; }

// The query's columns by position: the dataset's column of the same name keeps its identity ("old", or
// "change" with the default format when the base type differs), otherwise a new column; then the dataset's
// columns no query column met, as removals.
std::vector<ColumnChange> matchOldAndNewColumns(const models::Dataset& dataset,
                                                const std::vector<ColumnDescription>& columns) {
  std::vector<ColumnChange> out;
  // An upper bound: each query column gives one entry, and each dataset column adds at most one
  // removal.
  out.reserve(columns.size() + dataset.Columns.size());
  // Ids of the dataset columns that a query column has met; whatever is missing here at the end
  // becomes a removal.
  std::set<std::uint64_t> kept;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& q = columns[i];
    const auto type = static_cast<::cache_connector::common::ColumnType>(q.BaseType);
    const auto order = static_cast<std::int64_t>(i);
    // Names are compared exactly, so "Name" does not meet "name": that pair gives a new column and
    // a removal.
    auto same = std::find_if(dataset.Columns.begin(), dataset.Columns.end(),
                             [&](const models::Column& c) { return c.Name == q.Name; });
    // The new column belongs to the dataset's owner, not to the user who replaces the query, and
    // takes its position in the query as its order.
    if (same == dataset.Columns.end()) {
      out.push_back(
          {.Column = models::NewColumn(q.Name, q.Path, q.SourcePath, q.FieldType, dataset.OwnerId, type, order),
           .Status = cs::kNew});
      continue;
    }
    // Starting from a copy keeps the id and all settings that are not overwritten below, and
    // leaves the dataset untouched for the later comparisons.
    models::Column c = *same;
    // Has to be worked out before c.BaseType is overwritten two lines on. A different FieldType
    // alone does not count as a change.
    const bool retyped = c.BaseType != type;
    c.FieldType = q.FieldType;
    c.BaseType = type;
    c.Path = q.Path;
    c.SourcePath = q.SourcePath;
    c.Order = order;
    // A format made for the old type may not fit the new one, so the default is taken from a
    // throwaway column of the new type. Its owner and order do not matter, since just its
    // Formatter is used.
    if (retyped)
      c.Formatter = models::NewColumn(q.Name, q.Path, q.SourcePath, q.FieldType, std::nullopt, type, 0).Formatter;
    kept.insert(c.Base.Id);
    out.push_back({.Column = std::move(c), .Status = retyped ? cs::kChange : cs::kOld});
  }
  // Removals come last, so the staying columns hold positions 0, 1, ... in the result. For columns
  // name and code and a query giving title and code, the list is title new, code old, name
  // removed.
  for (const auto& c : dataset.Columns) {
    if (!kept.contains(c.Base.Id)) out.push_back({.Column = c, .Status = cs::kRemove});
  }
  return out;
}

// Declared ahead because lists and maps nest: map_json calls value_json, which calls map_json
// again for a map inside a value.
nlohmann::ordered_json value_json(const ::service::Value& v);

nlohmann::ordered_json map_json(const ::service::ValueMap& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = value_json(v);
  return out;
}

// A plug-in's value as the preview answers it: instants as RFC 3339 text, byte strings as text.
nlohmann::ordered_json value_json(const ::service::Value& v) {
  // The branches are chosen at compile time for each alternative of the variant, so a branch need
  // not compile for types it is not meant for. The last one leaves the plain types to the JSON
  // library's own conversion.
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        // An empty value becomes JSON null, so the key stays in the row instead of disappearing.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ::service::Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, ::service::TimeInstant>) {
          return x.to_string();
        } else if constexpr (std::is_same_v<T, ::service::ValueList>) {
          nlohmann::ordered_json a = nlohmann::ordered_json::array();
          for (const auto& e : x) a.push_back(value_json(e));
          return a;
        } else if constexpr (std::is_same_v<T, ::service::ValueMap>) {
          return map_json(x);
        } else {
          return x;
        }
      },
      v.storage());
}

// Keys "0", "1", ... for the changes that stay; each row's values under the key of their column's name
// ("0" for a name no change has).
std::vector<nlohmann::ordered_json> matchRowsAndColumnByKey(const std::vector<::service::DataItem>& rows,
                                                            std::vector<ColumnChange>& changes) {
  // Leads from a column's name to its key. The names of the staying columns must differ, or a
  // later one would take over the entry; describeQuery refuses queries with repeated names.
  std::map<std::string, std::string> keys;
  int counter = 0;
  for (auto& c : changes) {
    // A removed column has no values in the new query's rows, so it keeps an empty Key and uses up
    // no number.
    if (c.Status == cs::kRemove) continue;
    // The key is written into the caller's list as well, which is how the client links a row's
    // values to a column change. With title, code and the removed name, title gets "0", code gets
    // "1", and the row {title: apples, code: 3} becomes {"0": apples, "1": 3}.
    c.Key = std::to_string(counter++);
    keys[c.Column.Name] = c.Key;
  }
  std::vector<nlohmann::ordered_json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    for (const auto& [name, value] : row) {
      auto k = keys.find(name);
      r[k == keys.end() ? "0" : k->second] = value_json(value);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Shared gate of the preview and the replacement. Each existence check comes before the matching
// rights check, so an unknown id is answered as not found and not as forbidden. The caller needs
// the edit right on the dataset and the read right on the data source.
Status useCase::checkAccessAndRightsForReplaceSql(const UserContext& uc, std::uint64_t id,
                                                  std::uint64_t datasource_id) {
  constexpr const char* op = "checkAccessAndRightsForReplaceSql";
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("");
  auto exists = d_.datasets->ExistsByIds(uc, {id});
  if (!exists) return fail(exists.error(), op, "ExistsByIds");
  if (!*exists) return std::unexpected(se::NotFound("Not found dataset by id").error());
  auto has = has_access(uc, id, ar::kAccessEdit, op);
  if (!has) return std::unexpected(has.error());
  if (!has->allowed) return forbidden("");
  // Id 0 means that no data source was given; it is not looked up and ends in the same "not found"
  // answer as an unknown id.
  auto source = datasource_id ? d_.datasources->ExistsByIds(uc, {datasource_id}) : Result<bool>(false);
  if (!source) return fail(source.error(), op, "ExistsByIds");
  if (!*source) return std::unexpected(se::NotFound("Not found datasource by id").error());
  // The query runs with the connection details of this data source, so the right to edit the
  // dataset is not enough.
  auto read = d_.access->HasAccessRights(
      uc, {.EntityType = ar::kEntityDatasource, .EntityId = datasource_id, .Right = ar::kAccessRead});
  if (!read) return fail(read.error(), op, "HasAccessRights");
  if (!read->allowed) return forbidden("");
  return {};
}

// Gathers what both callers need without writing: the dataset, the data source, its plug-in with
// the connection, and the columns of the query. It checks no rights, so
// checkAccessAndRightsForReplaceSql must have passed first. op is the caller's name, so that
// errors are reported under the public method.
Result<useCase::QuerySource> useCase::describeQuery(const Ctx& ctx, std::uint64_t id, std::uint64_t datasource_id,
                                                    const std::string& sql, const char* op) {
  QuerySource out;
  auto dataset = d_.datasets->GetWithPreloads(ctx, id);
  if (!dataset) return fail(dataset.error(), op, "GetWithPreloads");
  // Later steps dereference Local, and a dataset without it has no query of its own to replace.
  if (!dataset->Local) return bad_request("dataset must be local");
  out.dataset = std::move(*dataset);

  auto source = d_.datasources->GetByID(ctx, datasource_id);
  if (!source) return fail(source.error(), op, "GetByID");
  out.source = std::move(*source);
  auto plugin = d_.plugins->Get(out.source.PluginName);
  if (!plugin) return fail(plugin.error(), op, "prepareDbPluginPointer Get");
  // The plug-in and the connection are kept in the result so that the preview can fetch rows
  // without preparing them again.
  out.plugin = std::move(*plugin);
  auto work = services::datasource_service::FromModel(out.source);
  // Fills work.EncryptedFields, which the decryption below reads, so the order of the two calls is
  // fixed.
  if (auto st = d_.datasource_service->LoadEncryptedFields(ctx, work); !st)
    return fail(st.error(), op, "prepareDbPluginPointer LoadEncryptedFields");
  auto plain = d_.datasource_service->DecryptFields(work.EncryptedFields);
  if (!plain) return fail(plain.error(), op, "prepareDbPluginPointer DecryptFields");
  // A data source without stored fields gives an empty connection list, and it is left to the
  // plug-in what to make of that.
  out.connect = d_.plugins->ConvertConnect(*plain ? **plain : std::vector<app_models::DatasourceField>{});

  // The plug-in itself names the columns of the query, so a query it cannot handle ends here.
  auto described = out.plugin->GetColumns(ctx, out.connect, query_fields(sql));
  if (!described) return fail(described.error(), op, "getColumnsFromSql");
  out.columns = std::move(described->Columns);
  std::set<std::string> seen;
  for (const auto& c : out.columns) {
    // Columns are matched and rows are keyed by name, so two equal names would claim the same
    // dataset column and the same key. "SELECT name, name" stops at its second column.
    if (!seen.insert(c.Name).second)
      return fail(se::BadRequest(fmt::format("duplicate column name not allowed: {}", c.Name)).error(), op,
                  "checkDuplicateColumnNames");
  }
  return out;
}

// Shows what a replacement would do without storing anything: the column changes, one page of rows
// and the total the plug-in reports.
Result<ResponseReplaceSqlPreview> useCase::ReplaceSqlPreview(const UserContext& uc, std::uint64_t id,
                                                             const RequestReplaceSqlPreview& req) {
  constexpr const char* op = "ReplaceSqlPreview";
  if (auto st = checkAccessAndRightsForReplaceSql(uc, id, req.DatasourceId); !st)
    return fail(st.error(), op, "checkAccessAndRightsForReplaceSql");
  auto q = describeQuery(uc, id, req.DatasourceId, req.SqlString, op);
  if (!q) return std::unexpected(q.error());

  // The order column goes to the plug-in's query: only a column the query itself has.
  if (!req.OrderBy.empty() && std::none_of(q->columns.begin(), q->columns.end(),
                                           [&](const ColumnDescription& c) { return c.Name == req.OrderBy; })) {
    std::vector<std::string> names;
    for (const auto& c : q->columns) names.push_back(c.Name);
    // The error is tied to the order_by field and lists the permitted names separated by spaces,
    // for example "name code", so the client can show it beside the input.
    return std::unexpected(
        se::ValidationError(
            {{"order_by",
              {.Namespace = "order_by", .key = "oneof", .condition = fmt::format("{}", fmt::join(names, " "))}}})
            .error());
  }

  ResponseReplaceSqlPreview out;
  out.ColumnChanges = matchOldAndNewColumns(q->dataset, q->columns);
  // Lower-cased first, so "DESC" and "desc" mean the same; any other text, also an empty one,
  // sorts ascending. The lambda takes an unsigned char because std::tolower is undefined for
  // negative values.
  std::string direction = req.OrderDirection;
  std::transform(direction.begin(), direction.end(), direction.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto rows = q->plugin->GetRows(uc, q->connect, query_fields(req.SqlString), req.Limit, req.Offset, req.OrderBy,
                                 direction == "desc" ? ::service::kSortDesc : ::service::kSortAsc);
  if (!rows) return fail(rows.error(), op, "getRowsFromSql");
  out.Total = rows->Total;
  // Besides building the rows, this call writes the keys into out.ColumnChanges, so it must be
  // given that list and not a copy.
  out.Rows = matchRowsAndColumnByKey(rows->Rows, out.ColumnChanges);
  return out;
}

// Carries out the changes one by one and stops at the first error, which is why it is run inside a
// transaction. The list is taken by reference, so whatever the repository writes into a column,
// such as a new id, reaches the dataset and the events built from the same list.
Status useCase::applyColumnChanges(const Ctx& ctx, std::vector<ColumnChange>& changes) {
  constexpr const char* op = "applyColumnChanges";
  for (auto& change : changes) {
    auto& c = change.Column;
    if (change.Status == cs::kNew) {
      if (auto st = d_.columns->Create(ctx, c); !st) return fail(st.error(), op, "Create");
    } else if (change.Status == cs::kOld || change.Status == cs::kChange) {
      // Unchanged columns are written too, because their path and order follow the query. A column
      // that moves from position 1 to 0 keeps status "old" but needs a new Order.
      repository::column_repo::UpdateParams p{.Name = c.Name,
                                              .FieldType = c.FieldType,
                                              .BaseType = c.BaseType,
                                              .Path = c.Path,
                                              .SourcePath = c.SourcePath,
                                              .HasIndex = c.HasIndex,
                                              .Order = c.Order,
                                              .Formatter = c.Formatter};
      if (auto st = d_.columns->Update(ctx, &c, p); !st) return fail(st.error(), op, "Update");
    } else if (change.Status == cs::kRemove) {
      if (auto st = d_.columns->Delete(ctx, c.Base.Id); !st) return fail(st.error(), op, "Delete");
    }
  }
  return {};
}

// Tells the outside about changes that are already stored, so an error cannot undo anything: it is
// logged, and the remaining events are still sent.
void useCase::sendColumnEvents(const Ctx& ctx, const std::vector<ColumnChange>& changes) {
  for (const auto& change : changes) {
    const auto id = change.Column.Base.Id;
    // Stays null for a status none of the branches knows, and then nothing is logged.
    const char* event = nullptr;
    Status st;
    if (change.Status == cs::kNew) {
      event = "EventCreate";
      st = d_.column_producer->EventCreate(ctx, id);
    } else if (change.Status == cs::kOld || change.Status == cs::kChange) {
      event = "EventUpdate";
      st = d_.column_producer->EventUpdate(ctx, id);
    } else if (change.Status == cs::kRemove) {
      event = "EventDelete";
      st = d_.column_producer->EventDelete(ctx, id);
    }
    if (event && !st)
      d_.logs.error(fmt::format("dataset_use_case useCase sendColumnEvents {} failed: {}", event, st.error().what()));
  }
}

// Works in three stages: describe the new query, swap query, columns and state in one transaction,
// then start the load. A failure in the first two stages is returned with no load started. A
// failed start leaves the new query and columns in place and puts the dataset into the error
// state.
Result<models::Dataset> useCase::ReplaceSql(const UserContext& uc, std::uint64_t id, const RequestReplaceSql& req) {
  constexpr const char* op = "ReplaceSql";
  if (auto st = checkAccessAndRightsForReplaceSql(uc, id, req.DatasourceId); !st)
    return fail(st.error(), op, "checkAccessAndRightsForReplaceSql");
  // Asked before any write, because the events go out after the commit, when the replacement can
  // no longer be refused.
  if (auto st = d_.column_producer->Broken(); !st) return fail(st.error(), op, "Broken");
  // A query the plug-in cannot describe is refused before anything is written.
  auto q = describeQuery(uc, id, req.DatasourceId, req.SqlString, op);
  if (!q) return std::unexpected(q.error());
  // The running load would fill a table of the old columns; the transaction's state guard settles a race.
  if (q->dataset.State == DatasetState::Loading) return bad_request("dataset is loading, try again later");

  // These three are declared outside the transaction because the events, the clean-up of the old
  // table and the return value need them after it has ended.
  models::Dataset dataset;
  std::vector<ColumnChange> changes;
  std::optional<models::DatasetLocal> retired;  // the local record naming the table of the load before
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // The columns as they are now, read inside the transaction.
    auto current = d_.datasets->GetWithPreloads(tx, id);
    if (!current) return fail(current.error(), op, "GetWithPreloads");
    if (!current->Local) return bad_request("dataset must be local");
    // The guard against a load that started meanwhile: only a dataset not loading moves to loading, and a
    // new pending name with it, so a late completion of a failed load no longer finds its table named.
    const std::string pending = services::importer_service::NewCollectionName();
    // Either an error, an empty value when the dataset is already loading, or the pending table
    // name that was replaced. The check and the move to loading happen in this one call, so the
    // earlier look at the state is just a quick refusal.
    auto previous = d_.datasets->StartLoading(tx, id, pending);
    if (!previous) return fail(previous.error(), op, "StartLoading");
    if (!*previous) return bad_request("dataset is loading, try again later");
    // Copied before the new pending name goes into current, then given the replaced name from
    // StartLoading, since that is the table to drop later.
    retired = current->Local;
    retired->PendingCollectionName = **previous;
    // The whole local record is written further down; without this line that write would bring
    // back the old pending name.
    current->Local->PendingCollectionName = pending;

    // Matched against the columns just read, not those in q->dataset, which may have changed since
    // the query was described. The plug-in's description is reused, so no call to it is made while
    // the transaction is open.
    changes = matchOldAndNewColumns(*current, q->columns);
    if (auto s = applyColumnChanges(tx, changes); !s) return fail(s.error(), op, "applyColumnChanges");

    auto field = std::find_if(current->Fields.begin(), current->Fields.end(),
                              [](const models::DatasetField& f) { return f.Name == "sql"; });
    // A dataset loaded from a file has a "file" field instead; that same record is renamed to
    // "sql" below, which turns the dataset into one fed by a query.
    if (field == current->Fields.end())
      field = std::find_if(current->Fields.begin(), current->Fields.end(),
                           [](const models::DatasetField& f) { return f.Name == "file"; });
    if (field == current->Fields.end()) return bad_request("field sql or file not found");
    field->Name = "sql";
    field->Value = req.SqlString;
    if (auto s = d_.datasets->UpdateDatasetField(tx, *field); !s)
      return fail(s.error(), op, "changeDatasetSqlField UpdateDatasetField");

    // Rebuilt from the applied changes, so the dataset that is stored and returned holds the
    // staying columns in query order.
    current->Columns.clear();
    for (const auto& c : changes) {
      if (c.Status != cs::kRemove) current->Columns.push_back(c.Column);
    }
    current->DatasourceId = req.DatasourceId;
    current->State = DatasetState::Loading;
    // The new data source may use another plug-in than the old one, so the name follows it.
    current->Local->PluginName = q->source.PluginName;
    if (auto s = d_.datasets->UpdateDatasetLocal(tx, *current->Local); !s)
      return fail(s.error(), op, "updateDataset UpdateDatasetLocal");
    if (auto s = d_.datasets->Update(tx, *current); !s) return fail(s.error(), op, "updateDataset Update");
    dataset = std::move(*current);
    return {};
  });
  if (!st) return std::unexpected(st.error());

  // Sent after the transaction has succeeded, so browsers do not hear of a loading state that was
  // not kept.
  d_.browsers->BroadcastDatasetStateChanged(id, static_cast<int>(DatasetState::Loading));
  // The dataset is already marked as loading at this point, so the follow-up work must not stop
  // when the client's request ends.
  const Ctx after = uc.ctx().without_cancel().with_timeout(kAfterFailureTimeout);
  // The context and the changes are captured by value, because the job may still run after this
  // method has returned.
  background("sendColumnEvents", [this, after, changes]() { sendColumnEvents(after, changes); });
  // A table that could not be dropped does not hinder the new load, which has its own pending
  // name, so the error is just logged.
  if (auto dropped = d_.importer->DropCachedPendingCollection(after, retired); !dropped)
    d_.logs.error("dataset_use_case useCase ReplaceSql DropCachedPendingCollection failed: " + dropped.error().what());

  // On failure the dataset would otherwise remain in the loading state, and every later reload or
  // replacement would be turned away; moving it to the error state opens it again.
  if (auto start = d_.importer->StartLoadData(uc, id, static_cast<int>(models::LoadDataType::QueryReplaced)); !start) {
    if (auto stored = d_.datasets->UpdateState(after, id, DatasetState::Error, start.error().what()); !stored)
      return fail(stored.error(), op, "UpdateState");
    d_.browsers->BroadcastDatasetStateChanged(id, static_cast<int>(DatasetState::Error));
    return fail(start.error(), op, "StartLoadData");
  }
  // The dataset as it was stored in the transaction, so its state is loading; how the load ends is
  // not known here.
  return dataset;
}

}  // namespace manager::internal::use_cases::dataset_use_case
