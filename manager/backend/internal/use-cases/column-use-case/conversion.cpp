// The base-type conversion of a column's stored values, its rollback, and the conversion preview.
#include "manager/backend/internal/use-cases/column-use-case/use_case.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

namespace manager::internal::use_cases::column_use_case {

namespace cc = ::cache_connector::common;

void useCase::updateDatasetState(const Ctx& ctx, std::uint64_t dataset_id, models::DatasetState state) {
  const Ctx bounded = ctx.with_timeout(kAfterTimeout);
  auto s = d_.datasets->UpdateState(bounded, dataset_id, state, "");
  if (!s) {
    d_.logs.error(fmt::format("column_use_case useCase updateDatasetState UpdateState failed: {}", s.error().what()));
    return;
  }
  d_.browsers->BroadcastDatasetStateChanged(dataset_id, static_cast<int>(state));
}

std::string TemporaryColumnName(const std::string& path, std::uint64_t column_id,
                                const std::vector<std::string>& taken) {
  constexpr std::size_t kLongest = 63;
  auto free = [&](const std::string& name) {
    return name.size() <= kLongest && name != path && std::find(taken.begin(), taken.end(), name) == taken.end();
  };
  if (std::string plain = "new_" + path; free(plain)) return plain;
  const std::string stem = path.size() + 4 + 21 <= kLongest ? "new_" + path : fmt::format("new_{}", column_id);
  // Each column takes at most one name of the stem, so the count of columns bounds the search.
  for (std::size_t n = 1;; ++n)
    if (std::string name = fmt::format("{}_{}", stem, n); free(name)) return name;
}

// Whether the engine writes rows by its own key (an empty call answers; engines without one refuse it).
static bool writes_by_key(const Ctx& ctx, ::cache_connector::drivers::EngineHandlersInterface& engine,
                          const std::string& collection) {
  return engine.UpdateManyByKey(ctx, collection, {}, {}, {}).has_value();
}

void useCase::convertColumnType(const Ctx& ctx, const Conversion& job) {
  Progress done;
  Status converted;
  {
    // Where the engine writes rows by their own key (SQLite's rowid, PostgreSQL's place) the pass needs no
    // index on id, and one would take an insertion at a random place for every row written.
    std::optional<::cache_connector::drivers::IdIndexDuring> by_id;
    if (!writes_by_key(ctx, *cache_, job.collection))
      by_id.emplace(ctx, *cache_, job.collection, [this](const ::tools::platform::Error& e) {
        d_.logs.error("column_use_case useCase convertColumnType DropIndex failed: " + e.what());
      });
    converted = updateColumnData(ctx.with_stop_token(conversions_->stop_token()), job, done);
  }
  if (const auto& s = converted; !s) {
    d_.logs.error(
        fmt::format("column_use_case useCase convertColumnType updateColumnData failed: {}", s.error().what()));
    rollback(ctx, job, done);
    return;
  }
  updateDatasetState(ctx, job.dataset_id, models::DatasetState::Loaded);
}

Status useCase::updateColumnData(const Ctx& ctx, const Conversion& job, Progress& done) {
  const std::string& tmp = job.tmp;
  // A column of that name this conversion did not add (left by a process that ended during a conversion)
  // fails it here and stays as it is.
  if (auto s = cache_->CreateColumn(ctx, job.collection, cc::Column{tmp, job.to}); !s)
    return std::unexpected(s.error().wrap("CreateColumn failed"));
  done.created = true;
  auto convert = d_.columns->GetTypeConverter(job.from, job.to);
  if (!convert) return std::unexpected(convert.error());
  auto layout = d_.columns->ConvertLayoutDataToString(job.mask);
  if (!layout) return std::unexpected(layout.error());
  if (auto s = convertInEngine(ctx, job, *convert, *layout); !s || *s) {
    if (!s) return std::unexpected(s.error());
  } else if (auto s = convertByPages(ctx, job, *convert, *layout); !s) {
    return s;
  }
  if (auto s = cache_->DropColumn(ctx, job.collection, job.path); !s)
    return std::unexpected(s.error().wrap("DropColumn failed"));
  done.dropped = true;
  if (auto s = cache_->RenameColumn(ctx, job.collection, tmp, job.path); !s)
    return std::unexpected(s.error().wrap("RenameColumn failed"));
  return {};
}

Result<bool> useCase::convertInEngine(const Ctx& ctx, const Conversion& job,
                                      const column_service::ConvertFunction& convert, const std::string& layout) {
  // Engines that convert a page inside their own statement (SQLite) say so to an empty page.
  if (!cache_->ConvertPageByKey(ctx, job.collection, job.path, job.tmp, 0, 0, {})) return false;
  const auto converted = [&](const cc::Value& v) { return convert(v, layout); };
  // Pages by the engine's own key, as below; the first starts below every key.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto last = cache_->ConvertPageByKey(ctx, job.collection, job.path, job.tmp, after, kConversionPage, converted);
    if (!last) return std::unexpected(last.error().wrap("ConvertPageByKey failed"));
    if (!*last) return true;
    after = **last;
  }
}

Status useCase::convertByPages(const Ctx& ctx, const Conversion& job, const column_service::ConvertFunction& convert,
                               const std::string& layout) {
  const std::string& tmp = job.tmp;

  // Pages by key: each page starts after the last key of the one before, so every page costs the same. On
  // SQLite the key is the rowid, the table's own order: a page's rows then lie side by side, and its writes
  // touch a few table pages, where pages by id (random texts) would scatter every page over the whole table
  // and rewrite most of it each time. On PostgreSQL a page is a range of the table's blocks for the same
  // reason, each row written at the place it was read from (its ctid, as a key). Elsewhere the key is id.
  const std::string dialect = cache_->GetDbDialect();
  const bool by_rowid = dialect == "sqlite" && writes_by_key(ctx, *cache_, job.collection);
  const bool by_place = dialect == "postgres" && writes_by_key(ctx, *cache_, job.collection);
  const bool keyed = by_rowid || by_place;
  std::optional<cc::Value> after;
  // PostgreSQL: the blocks the table had before the pass; the versions its writes add behind them are
  // never read again. The range of blocks of a page follows the rows per block of the page before.
  std::int64_t blocks = 0, block = 0, span = 8;
  constexpr std::int64_t kMostBlocks = 256;
  if (by_place) {
    // The name is a stored one (CreateColumn checked its form above), quoted.
    auto n = cache_->SafeQuery(
        ctx, fmt::format("SELECT pg_relation_size('{}'::regclass) / current_setting('block_size')::bigint AS {}",
                         cache_->Quote(job.collection), cache_->Quote("n")));
    if (!n) return std::unexpected(n.error().wrap("table size failed"));
    if (n->empty() || !n->front().contains("n") || n->front().at("n").kind() != cc::Value::Kind::Int)
      return std::unexpected(Error("a table size without its number"));
    blocks = n->front().at("n").get<std::int64_t>();
  }
  auto page = [&]() -> Result<::cache_connector::drivers::Rows> {
    if (by_rowid) {
      // Names are stored ones, quoted; the key is a number this loop read.
      const std::string sql = fmt::format(
          "SELECT rowid AS {}, {} AS {}, {} AS {} FROM {} WHERE rowid > {} ORDER BY rowid LIMIT {}", cache_->Quote("k"),
          cache_->Quote("id"), cache_->Quote("id"), cache_->Quote(job.path), cache_->Quote("v"),
          cache_->Quote(job.collection), after ? after->get<std::int64_t>() : std::int64_t{0}, kConversionPage);
      return cache_->SafeQuery(ctx, sql);
    }
    if (by_place) {
      // Names are stored ones, quoted; the blocks are numbers of this loop.
      const std::string sql = fmt::format(
          "SELECT (ctid::text::point)[0]::bigint * 65536 + (ctid::text::point)[1]::bigint AS {}, {} AS {}, {} AS {} "
          "FROM {} WHERE ctid >= '({},0)'::tid AND ctid < '({},0)'::tid",
          cache_->Quote("k"), cache_->Quote("id"), cache_->Quote("id"), cache_->Quote(job.path), cache_->Quote("v"),
          cache_->Quote(job.collection), block, std::min(blocks, block + span));
      return cache_->SafeQuery(ctx, sql);
    }
    cc::Rule r;
    r.TableName = {job.collection};
    r.Column = {{"id", "id", ""}, {job.path, "v", ""}};
    r.Sort = {{"id", cc::kOrderAsc}};
    r.Limit = kConversionPage;
    if (after) r.Filter = {{"id", "GT", *after, "", {}}};
    return cache_->Aggregate(ctx, {r});
  };
  const cc::Column target{tmp, job.to};
  // SQLite and PostgreSQL write a page in one call (row by row under its rowid; one statement joined to
  // arrays of its places, ids and values). Other engines write multi-row statements, whose cost grows with
  // the square of their rows (one CASE branch per row): parts of a page.
  // PostgreSQL converts in its own statement the values it converts as `convert` would (plain decimal texts
  // to numbers); the rest of a page's rows come back to be converted here.
  const bool in_engine =
      by_place && cache_->ConvertBlocks(ctx, job.collection, job.path, tmp, job.from, job.to, 0, 0).has_value();
  for (;;) {
    if (by_place && block >= blocks) break;
    std::int64_t written = 0;  // by the engine's own statement
    Result<::cache_connector::drivers::Rows> rows = std::unexpected(Error("no page"));
    if (in_engine) {
      auto part = cache_->ConvertBlocks(ctx, job.collection, job.path, tmp, job.from, job.to, block,
                                        std::min(blocks, block + span));
      if (!part) return std::unexpected(part.error().wrap("ConvertBlocks failed"));
      written = part->written;
      rows = std::move(part->rest);
    } else {
      rows = page();
      if (!rows) return std::unexpected(rows.error().wrap("Aggregate failed"));
    }
    if (by_place) {
      const std::int64_t read = std::min(blocks, block + span) - block;
      const auto seen = written + static_cast<std::int64_t>(rows->size());
      block += read;
      span = seen == 0 ? std::min(kMostBlocks, span * 2)
                       : std::clamp<std::int64_t>(kConversionPage * read / seen, 1, kMostBlocks);
      if (rows->empty()) continue;
    }
    if (rows->empty()) break;
    std::vector<std::string> ids;
    std::vector<std::int64_t> keys;
    std::vector<::cache_connector::drivers::ColumnValues> values;
    ids.reserve(rows->size());
    values.reserve(rows->size());
    for (const auto& row : *rows) {
      auto id = row.find("id");
      auto v = row.find("v");
      if (id == row.end()) return std::unexpected(Error("a row without id"));
      if (keyed) {
        auto key = row.find("k");
        if (key == row.end() || key->second.kind() != cc::Value::Kind::Int)
          return std::unexpected(Error("a row without its key"));
        keys.push_back(key->second.get<std::int64_t>());
      }
      ids.push_back(id->second.text());
      values.push_back({{target, convert(v == row.end() ? cc::Value() : v->second, layout)}});
    }
    if (keyed) {
      if (auto s = cache_->UpdateManyByKey(ctx, job.collection, keys, ids, values); !s)
        return std::unexpected(s.error().wrap("UpdateManyByKey failed"));
    } else {
      for (std::size_t from = 0; from < ids.size(); from += kUpdatePart) {
        const std::size_t to = std::min(ids.size(), from + kUpdatePart);
        const std::vector<std::string> part_ids(ids.begin() + from, ids.begin() + to);
        const std::vector<::cache_connector::drivers::ColumnValues> part(values.begin() + from, values.begin() + to);
        if (auto s = cache_->UpdateMany(ctx, job.collection, part_ids, part); !s)
          return std::unexpected(s.error().wrap("UpdateMany failed"));
      }
    }
    if (by_place) continue;
    if (static_cast<std::int64_t>(rows->size()) < kConversionPage) break;
    auto key = rows->back().find(by_rowid ? "k" : "id");
    if (key == rows->back().end() || (by_rowid && key->second.kind() != cc::Value::Kind::Int))
      return std::unexpected(Error("a page without its key"));
    after = key->second;
  }
  return {};
}

void useCase::rollback(const Ctx& ctx, const Conversion& job, Progress done) {
  d_.logs.info("Try rollback");
  const Ctx bounded = ctx.with_timeout(kAfterTimeout);
  const std::string& tmp = job.tmp;
  const bool dropped = done.dropped;
  if (done.created && !dropped) {
    if (auto s = cache_->DropColumn(bounded, job.collection, tmp); !s)
      d_.logs.error(fmt::format("column_use_case useCase rollback DropColumn failed: {}", s.error().what()));
  }
  if (auto s = d_.column_producer->Broken(); !s) {
    d_.logs.error(fmt::format("column_use_case useCase rollback Broken failed: {}", s.error().what()));
    return;
  }
  const auto& b = job.before;
  models::Column column = b;
  // After the old storage column was dropped the temporary one holds the only copy of the values (of the
  // target type): the column keeps it under its temporary name.
  repository::column_repo::UpdateParams p{.Name = b.Name,
                                          .FieldType = b.FieldType,
                                          .BaseType = dropped ? job.to : job.from,
                                          .Path = dropped ? tmp : b.Path,
                                          .SourcePath = b.SourcePath,
                                          .HasIndex = b.HasIndex,
                                          .Order = b.Order,
                                          .Formatter = b.Formatter};
  if (auto s = column_repo_->Update(bounded, &column, p); !s) {
    d_.logs.error(fmt::format("column_use_case useCase rollback Update failed: {}", s.error().what()));
    updateDatasetState(ctx, job.dataset_id, models::DatasetState::Error);
    return;
  }
  publish_update(bounded, b.Base.Id, "rollback");
  updateDatasetState(ctx, job.dataset_id, models::DatasetState::Loaded);
}

Result<std::vector<cc::Value>> useCase::GetConversionPreview(const UserContext& uc, std::uint64_t dataset_id,
                                                             std::uint64_t column_id, const PreviewData& req) {
  constexpr const char* op = "GetConversionPreview";
  KV_CHECK(checkAccessRead(uc, dataset_id, op));
  auto col = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!col) return fail(col.error(), op, "GetInDatasetByID");
  auto info = column_repo_->GetColumnInfo(uc, dataset_id, column_id);
  if (!info) return fail(info.error(), op, "GetColumnInfo");
  if (info->CollectionName.empty()) return bad_request("dataset is not local");
  const cc::ColumnType target = ::cache_connector::sql_helpers::DetectBaseType(req.ToType);
  if (target == col->BaseType) return bad_request("field already has this data type");
  auto convert = d_.columns->GetTypeConverter(col->BaseType, target);
  if (!convert) return fail(convert.error(), op, "GetTypeConverter");
  cc::Rule r;
  r.TableName = {info->CollectionName};
  r.Column = {{info->Name, "v", ""}};
  r.Sort = {{"id", cc::kOrderAsc}};
  r.Limit = req.Limit;
  r.Offset = req.Offset;
  // The stored values of the reader's rows only, as the data route reads them: a reader whom the dataset's
  // restriction mode shuts out gets 403, one under row rules the values of the rows they let through.
  const auto* reader = uc.CurrentUserInfo();
  if (!reader) return std::unexpected(se::Forbidden("not enough access rights").error());
  auto dataset = d_.datasets->GetByID(uc, dataset_id);
  if (!dataset) return fail(dataset.error(), op, "GetByID");
  services::filter_builder::FilterBuilder restriction(access_, d_.restriction_rules, d_.datasets, d_.integration,
                                                      *dataset, *reader, d_.log);
  auto rows_of_reader = restriction.Make(uc, nullptr);
  if (!rows_of_reader) return fail(rows_of_reader.error(), op, "Make");
  r.Filter = std::move(*rows_of_reader);
  auto rows = cache_->Aggregate(uc, {r});
  if (!rows) return fail(rows.error(), op, "Aggregate");
  auto layout = d_.columns->ConvertLayoutDataToString(req.DateMask);
  if (!layout) return fail(layout.error(), op, "ConvertLayoutDataToString");
  std::vector<cc::Value> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto v = row.find("v");
    out.push_back((*convert)(v == row.end() ? cc::Value() : v->second, *layout));
  }
  return out;
}

}  // namespace manager::internal::use_cases::column_use_case
