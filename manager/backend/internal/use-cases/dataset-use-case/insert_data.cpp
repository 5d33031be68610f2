// Inserting and overriding a dataset's rows from an internal (staging) dataset.
#include <charconv>
#include <set>

#include "common/backend/cache-connector/common/functions.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace cc = ::cache_connector::common;
using models::DatasetState;

namespace {

// 400 "validation error" with an empty field map.
std::unexpected<Error> invalid(std::string message) {
  se::ServiceError e(se::kValidationError, "Validation request error", std::move(message), 400);
  e.Errors = nlohmann::json::object();
  return std::unexpected(e.error());
}

// Reports a permutation list that PermutedColumns rejects as a bad request, keeping the original
// error as its cause.
std::unexpected<Error> bad_permutation(const Error& cause) {
  return std::unexpected(se::BadRequest("bad permutation list", cause).error());
}

// Same length, then the same base type position by position.
Status validateColumns(const std::vector<cc::Column>& target, const std::vector<cc::Column>& staging) {
  // Two empty lists pass. The left-to-right override hands in slices already cut to equal length,
  // so there only the types can fail; for an insert the count matters too.
  if (target.size() != staging.size()) return invalid("size of columns mismatch");
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i].Type != staging[i].Type) return invalid("columns type mismatch");
  }
  return {};
}

// The map's positions as numbers, each key inside the target and each value inside the staging columns,
// with equal base types.
Result<std::map<int, int>> validateOverrideColumns(const std::vector<cc::Column>& target,
                                                   const std::vector<cc::Column>& staging,
                                                   const std::map<std::string, int>& given) {
  std::map<int, int> out;
  for (const auto& [key, value] : given) {
    int k = -1;
    // The whole key must be a plain decimal number: "2" passes, while "", "2x" and "+2" fail
    // because parsing fails or stops early, and "-1" parses but is caught by the range check. The
    // negative checks come before the casts to size_t, which would turn -1 into a huge value.
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
    if (ec != std::errc() || end != key.data() + key.size() || k < 0 || static_cast<std::size_t>(k) >= target.size() ||
        value < 0 || static_cast<std::size_t>(value) >= staging.size())
      return invalid("bad columns_to_override");
    if (target[static_cast<std::size_t>(k)].Type != staging[static_cast<std::size_t>(value)].Type)
      return invalid("columns type mismatch");
    // Keys that differ as text can mean the same position: "01" and "1" both give 1, and the later
    // one in text order, "1", wins. Several target columns may take the same staging column.
    out[k] = value;
  }
  return out;
}

// The target's columns; each entry k -> v gives column k the name of staging column v. Orders follow
// positions.
Result<std::vector<models::Column>> replaceColumns(const std::vector<models::Column>& target,
                                                   const std::vector<models::Column>& staging,
                                                   const std::map<int, int>& map) {
  // Starts from a copy of the target, so identity, path and every other field stay as they were;
  // only names and orders change. With map {0: 2}, column 0 takes the name of staging column 2 and
  // the rest keep theirs.
  std::vector<models::Column> out = target;
  for (const auto& [k, v] : map) {
    if (k < 0 || static_cast<std::size_t>(k) >= out.size() || v < 0 || static_cast<std::size_t>(v) >= staging.size())
      return invalid("replaceColumns: bad columnsMap");
    out[static_cast<std::size_t>(k)].Name = staging[static_cast<std::size_t>(v)].Name;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Order = static_cast<std::int64_t>(i);
  return out;
}

// The key is the column's position as text, so the third column gets "2". It is the same form that
// validateOverrideColumns reads for target positions.
std::vector<ColumnKey> getColumnsKeys(const std::vector<models::Column>& columns) {
  std::vector<ColumnKey> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) out.push_back({.Key = std::to_string(i), .Column = columns[i]});
  return out;
}

// Rows are moved out of the page rather than copied. The total may be absent, and stays so in the
// answer.
ReturnScheme answer(::cache_connector::drivers::Page page) {
  ReturnScheme out;
  out.rows = std::move(page.rows);
  out.total = page.total;
  return out;
}

}  // namespace

// The checks both operations share, run on ctx (inside the apply's transaction after its lock): the
// dataset is local and, for an apply, not loading; the staging dataset is another, internal and loaded one.
Result<std::pair<models::Dataset, models::Dataset>> useCase::rowSources(const Ctx& ctx, std::uint64_t id,
                                                                        std::uint64_t staging_id, bool apply,
                                                                        const char* op) {
  auto target = getDatasetById(ctx, id);
  if (!target) return fail(target.error(), op, "getDatasetById");
  auto staging = getDatasetById(ctx, staging_id);
  if (!staging) return fail(staging.error(), op, "getDatasetById");
  if (!target->Local || target->Local->CollectionName.empty()) return bad_request("dataset must be local");
  // An apply rewrites the target from the staging table and then deletes the staging record, so
  // using one dataset for both would delete the target itself.
  if (id == staging_id) return bad_request("the internal dataset must be another dataset");
  // A load that completes replaces the current table: rows written into it now would be lost.
  if (apply && target->State == DatasetState::Loading) return bad_request("dataset is loading, try again later");

  // The staging checks are gathered in a lambda so that each of their errors gets the same
  // validateInternalDataset context in one place below.
  Status st = [&]() -> Status {
    if (!staging->Internal) {
      return std::unexpected(
          se::ServiceError(se::kValidationError, "Not internal dataset", "Not internal dataset", 400).error());
    }
    if (staging->State == DatasetState::Loading) {
      return std::unexpected(
          se::ServiceError("dataset", "Internal dataset still loading", "Try again later", 400).error());
    }
    // A failed load leaves no rows to take, or part of them.
    if (staging->State != DatasetState::Loaded || !staging->Local || staging->Local->CollectionName.empty())
      return bad_request("internal dataset is not loaded");
    return {};
  }();
  if (!st) return fail(st.error(), op, "validateInternalDataset");
  return std::make_pair(std::move(*target), std::move(*staging));
}

// Shared frame of InsertData and OverrideData. The combine callback does the work specific to each
// operation, and its last argument decides whether the cache really rewrites the target. A preview
// runs it once with false; an apply runs it with false, saves the records, then runs it with true.
Result<ReturnScheme> useCase::combineRows(const UserContext& uc, std::uint64_t id, std::uint64_t staging_id, bool apply,
                                          const char* op, const CombineFn& combine) {
  if (auto st = checkAccess(uc, id, staging_id); !st) return fail(st.error(), op, "checkAccess");
  if (!apply) {
    // A preview takes no lock and opens no transaction, as nothing is written. Its answer reflects
    // the tables at the moment of reading, and a later apply checks everything again.
    auto sources = rowSources(uc, id, staging_id, false, op);
    if (!sources) return std::unexpected(sources.error());
    auto done = combine(uc, sources->first, sources->second, false);
    if (!done) return std::unexpected(done.error());
    return std::move(done->answer);
  }

  ReturnScheme out;
  std::string name;
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // The lock comes before the reads, so the states and columns checked below are those seen
    // while holding it. Reading first would let another writer change the dataset between check
    // and rewrite.
    if (auto locked = d_.datasets->LockRowsWriter(tx, id); !locked) return fail(locked.error(), op, "LockRowsWriter");
    auto sources = rowSources(tx, id, staging_id, true, op);
    if (!sources) return std::unexpected(sources.error());
    auto& [target, staging] = *sources;
    // Every check and the answer first, with nothing written: the cache store has no part in the metadata's
    // transaction, so its rewrite comes last, once every step that can fail has passed.
    auto done = combine(tx, target, staging, false);
    if (!done) return std::unexpected(done.error());
    // Copies taken before the records change, because the second combine must decide on the same
    // columns as the first. Say a target of 5 columns is replaced by a staging table of 3:
    // target.Columns then holds 3, and a second run on it would see equal sizes instead of a
    // narrower staging table.
    const models::Dataset target_before = target, staging_before = staging;
    // The records as the engine's rewrite of the target's table and drop of the staging one leave them.
    if (done->columns) {
      target.Columns = std::move(*done->columns);
      if (auto s = d_.datasets->SaveDataset(tx, target); !s) return fail(s.error(), op, "SaveDataset");
    }
    // Filled only when the staging table replaces a wider target: these are the target's columns
    // past the shared width, which no longer exist in the new table.
    if (!done->dropped.empty()) {
      if (auto s = d_.datasets->DeleteColumnAssociations(tx, target, done->dropped); !s)
        return fail(s.error(), op, "Delete");
    }
    // An apply consumes the staging dataset, so the same one cannot be applied twice. If a later
    // step fails, the rollback brings its record back.
    if (auto s = d_.datasets->Delete(tx, staging); !s) return fail(s.error(), op, "Delete");
    // The count is the total reported by the first run, not the number of rows in the returned
    // page, which Offset and Limit cut down. A missing total is stored as 0.
    if (auto s = d_.datasets->UpdateMetadata(tx, id, {.Count = done->answer.total.value_or(0)}); !s)
      return fail(s.error(), op, "UpdateMetadata");
    if (auto s = d_.datasets->UpdateLastUpdateData(tx, target); !s) return fail(s.error(), op, "Update");
    // Last: the rewrite. A failure here rolls the records back with the target's table as it was (the engines
    // replace a table only once its new rows are complete).
    models::Dataset rewritten = target_before, consumed = staging_before;
    // Only success matters here. The page of this run is discarded, and the caller gets the answer
    // of the first one.
    auto applied = combine(tx, rewritten, consumed, true);
    if (!applied) return std::unexpected(applied.error());
    name = target.Name;
    // Moved out of the transaction's scope, together with the name, for use after the commit.
    out = std::move(done->answer);
    return {};
  });
  if (!st) return std::unexpected(st.error());

  // The event goes out only after a successful commit, and carries just the id and name of the
  // dataset.
  models::Dataset announced;
  announced.Base.Id = id;
  announced.Name = name;
  const std::string event = std::string(op) + " PublishDatasetLoadDataEvent";
  // The publisher and the logger are copied into locals so that the background task does not reach
  // through this object, which it may outlive.
  auto events = d_.load_events;
  auto error = d_.logs.error;
  // The request's context may be cancelled as soon as the answer is sent, which would abort the
  // publishing. The task therefore drops the cancellation and gets its own time limit instead.
  const Ctx after = uc.ctx().without_cancel().with_timeout(kAfterFailureTimeout);
  background(event.c_str(), [events, error, announced, event, after]() {
    if (!events) {
      error(fmt::format("dataset_use_case useCase {} failed: no notification publisher", event));
      return;
    }
    // Inserts and overrides are both announced with the same load type; only the log text tells
    // them apart. A failure is logged and does not change the result, as the data is already in
    // place.
    if (auto s = events->PublishDatasetLoadDataEvent(
            after, announced, static_cast<int>(models::LoadDataType::InsertFromInternal), std::nullopt);
        !s)
      error(fmt::format("dataset_use_case useCase {} failed: {}", event, s.error().what()));
  });
  return out;
}

Result<ReturnScheme> useCase::InsertData(const UserContext& uc, std::uint64_t id, const InsertParams& params,
                                         bool apply) {
  constexpr const char* op = "InsertData";
  auto combine = [&](const Ctx& ctx, models::Dataset& target, models::Dataset& staging,
                     bool replace) -> Result<Combined> {
    // The permutation is applied to the column types first, so a bad list or a type mismatch is
    // reported before the cache is asked to do anything. The cache gets the original table and the
    // list, and permutes the rows itself.
    auto permuted = cc::PermutedColumns(staging.GetColumnListInfoType(), params.PermutList);
    if (!permuted) return std::unexpected(wrap(bad_permutation(permuted.error()).error(), op, "PermutedColumns"));
    if (auto st = validateColumns(target.GetColumnListInfoType(), *permuted); !st)
      return fail(st.error(), op, "validateColumns");
    // Preview and apply differ only in Replace, so both go through the same checks and the same
    // union.
    auto page = d_.cache->UnionCollections(
        ctx, target.Local->CollectionName, staging.Local->CollectionName,
        {.Replace = replace, .PermuteList = params.PermutList, .Offset = params.Offset, .Limit = params.Limit});
    if (!page) return fail(page.error(), op, "UnionCollections");
    Combined out{.answer = answer(std::move(*page))};
    // The target's own columns are returned, because appended rows take on its names and order.
    if (params.GetColumns) out.answer.columns = getColumnsKeys(target.Columns);
    return out;
  };
  return combineRows(uc, id, params.InternalDatasetId, apply, op, combine);
}

Result<ReturnScheme> useCase::OverrideData(const UserContext& uc, std::uint64_t id, const OverrideParams& params,
                                           bool apply) {
  constexpr const char* op = "OverrideData";
  // Settings common to every engine call. Replace is left out on purpose: each step copies this
  // and sets the flag from its own argument, as one request can run with both values.
  const cache_connector::drivers::OverrideParams engine{
      .PermuteList = params.PermutList, .Offset = params.Offset, .Limit = params.Limit};

  // Columns named by the map take the staging columns' values (counted after the permutation).
  auto overrideByUserMap = [&](const Ctx& ctx, models::Dataset& target, models::Dataset& staging,
                               bool replace) -> Result<Combined> {
    constexpr const char* step = "overrideByUserMap";
    // Positions and types are checked before the engine is called, so a bad map fails without
    // touching any table.
    auto map = validateOverrideColumns(target.GetColumnListInfoType(), staging.GetColumnListInfoType(),
                                       *params.ColumnsToOverride);
    if (!map) return fail(map.error(), step, "validateOverrideColumns");
    auto p = engine;
    p.Replace = replace;
    auto page =
        d_.cache->OverriddenCollection(ctx, target.Local->CollectionName, staging.Local->CollectionName, *map, p);
    if (!page) return fail(page.error(), step, "overrideData");
    auto columns = replaceColumns(target.Columns, staging.Columns, *map);
    if (!columns) return fail(columns.error(), step, "replaceColumns");
    return Combined{.answer = answer(std::move(*page)), .columns = std::move(*columns)};
  };

  // The staging table becomes the target's, columns col_0, col_1, ...; the first n keep the target's
  // column identities, the target's columns past them are dropped.
  auto replaceByNewCollection = [&](const Ctx& ctx, models::Dataset& target, std::vector<models::Column> permuted,
                                    std::size_t n, const std::string& staging_table, bool replace) -> Result<Combined> {
    constexpr const char* step = "replaceByNewCollectionWithPermutedColumns";
    // The cache call runs first, and the column records below describe its result. With replace
    // false it yields the same page while the target's table stays in place.
    auto page = d_.cache->ReplaceCollectionByCollectionWithPermute(
        ctx, target.Local->CollectionName, staging_table, params.PermutList, replace, params.Offset, params.Limit);
    if (!page) return fail(page.error(), step, "ReplaceCollectionByCollectionWithPermute");
    for (std::size_t i = 0; i < permuted.size(); ++i) {
      auto& c = permuted[i];
      // Keeping Base lets the first n columns remain the same column records although their
      // content is new. Columns from n on keep the Base they had in the staging dataset. Since n
      // also indexes target.Columns, that list must be at least n long.
      if (i < n) c.Base = target.Columns[i].Base;
      // Paths are renumbered by final position, whatever they were in the staging table: after the
      // permutation the third column is col_2.
      c.Path = "col_" + std::to_string(i);
      c.Order = static_cast<std::int64_t>(i);
    }
    Combined out{.answer = answer(std::move(*page)), .columns = std::move(permuted)};
    // With 5 target columns and n = 3, columns 3 and 4 land here, and combineRows removes their
    // associations. If the staging side is as wide or wider, the loop does not run.
    for (std::size_t i = n; i < target.Columns.size(); ++i) out.dropped.push_back(target.Columns[i]);
    return out;
  };

  auto overrideLeftToRight = [&](const Ctx& ctx, models::Dataset& target, models::Dataset& staging,
                                 bool replace) -> Result<Combined> {
    constexpr const char* step = "overrideLeftToRight";
    const auto t = target.GetColumnListInfoType();
    // The permutation is applied twice, to the types for the checks and to the full records for
    // the names and identities, so that position i means the same column in both.
    auto p = cc::PermutedColumns(staging.GetColumnListInfoType(), params.PermutList);
    if (!p) return std::unexpected(wrap(bad_permutation(p.error()).error(), step, "PermutedColumns"));
    auto records = cc::PermutedColumns(staging.Columns, params.PermutList);
    if (!records) return std::unexpected(wrap(bad_permutation(records.error()).error(), step, "PermutedColumns"));
    for (std::size_t i = 0; i < records->size(); ++i) (*records)[i].Order = static_cast<std::int64_t>(i);
    // Only the columns both sides have are compared by type; the surplus of the wider side has no
    // counterpart. With 5 target and 3 staging columns, n is 3.
    const std::size_t n = std::min(t.size(), p->size());
    if (auto st = validateColumns(std::vector<cc::Column>(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n)),
                                  std::vector<cc::Column>(p->begin(), p->begin() + static_cast<std::ptrdiff_t>(n)));
        !st)
      return fail(st.error(), step, "validateColumns");
    const bool fewer = p->size()<t.size(), more = p->size()> t.size();
    // Overlaying keeps the target's width; replacing takes the staging table's width. For target 5
    // and staging 3, KeepColumns overlays 0 to 2 and leaves 3 and 4, otherwise the table is
    // replaced and 3 and 4 are dropped. For target 3 and staging 5, KeepColumns replaces and gains
    // two columns, otherwise only the first three are overlaid. Equal widths always replace.
    if ((fewer && params.KeepColumns) || (more && !params.KeepColumns)) {
      std::map<int, int> map;
      // An identity map over the shared columns: n = 3 gives {0: 0, 1: 1, 2: 2}. The engine
      // applies the permutation itself through PermuteList.
      for (std::size_t i = 0; i < n; ++i) map[static_cast<int>(i)] = static_cast<int>(i);
      auto e = engine;
      e.Replace = replace;
      auto page =
          d_.cache->OverriddenCollection(ctx, target.Local->CollectionName, staging.Local->CollectionName, map, e);
      if (!page) return fail(page.error(), step, "overrideData");
      // The names come from the permuted records, not from staging.Columns, so that position i in
      // the map finds the column that really ends up there.
      auto columns = replaceColumns(target.Columns, *records, map);
      if (!columns) return fail(columns.error(), step, "replaceColumns");
      return Combined{.answer = answer(std::move(*page)), .columns = std::move(*columns)};
    }
    // The records are moved because the callee turns them into the target's new columns; they must
    // not be used after this call.
    auto replaced = replaceByNewCollection(ctx, target, std::move(*records), n, staging.Local->CollectionName, replace);
    if (!replaced) return fail(replaced.error(), step, "replaceByNewCollectionWithPermutedColumns");
    return replaced;
  };

  auto combine = [&](const Ctx& ctx, models::Dataset& target, models::Dataset& staging,
                     bool replace) -> Result<Combined> {
    // The presence of the map decides, not its content: an empty map still takes the first path.
    // KeepColumns has a meaning only on the second.
    auto done = params.ColumnsToOverride ? overrideByUserMap(ctx, target, staging, replace)
                                         : overrideLeftToRight(ctx, target, staging, replace);
    if (!done) return fail(done.error(), op, params.ColumnsToOverride ? "overrideByUserMap" : "overrideLeftToRight");
    // The columns are those after the override, not the target's current ones, so a preview shows
    // the future layout. They are copied here, before combineRows moves the list into the target.
    if (params.GetColumns && done->columns) done->answer.columns = getColumnsKeys(*done->columns);
    return done;
  };
  return combineRows(uc, id, params.InternalDatasetId, apply, op, combine);
}

}  // namespace manager::internal::use_cases::dataset_use_case
