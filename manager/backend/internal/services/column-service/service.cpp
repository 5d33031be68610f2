/*
 * Adds a plain column to a dataset in a fixed order: the cache table first (local datasets only),
 * then the column record, its link to the dataset and, with exactly one join record, a join
 * column. The name is settled before any of this, checked when the request gives it and drawn from
 * the dataset's counter when not. Once the cache column exists, later failures pass through one
 * undo step that drops it again. That step leaves the metadata rows alone, so removing them is up
 * to the caller's transaction. The conversion methods just forward to the namespace's free
 * functions.
 */
#include "manager/backend/internal/services/column-service/service.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::services::column_service {

namespace cc = ::cache_connector::common;
namespace se = ::tools::server_errors;
using ::tools::platform::Error;

namespace {

// The bound of dropping a storage column again after a failed create (the request may have ended).
constexpr std::chrono::seconds kUndoTimeout{30};
// Generated names already taken by a column (a path given by hand earlier) are skipped, a few at most.
constexpr int kNameAttempts = 8;

// Plain ASCII ranges, so the answer does not depend on the locale, and the bytes of a UTF-8 letter
// such as "ï" match neither this nor the digit test.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exactly, and only with the columns loaded into d: a dataset read without its Columns
// would make every name look free.
bool taken(const models::Dataset& d, const std::string& path) {
  for (const auto& c : d.Columns)
    if (c.Path == path) return true;
  return false;
}

class service final : public Interface {
 public:
  service(std::shared_ptr<repository::column_repo::Repository> columns,
          std::shared_ptr<repository::dataset_repo::Repository> datasets,
          std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
          std::shared_ptr<websocket_service::Interface> browsers)
      : columns_(::tools::di::NotNil(std::move(columns))),
        datasets_(::tools::di::NotNil(std::move(datasets))),
        cache_(::tools::di::NotNil(std::move(cache))),
        browsers_(::tools::di::NotNil(std::move(browsers))) {}

  Result<std::string> ConvertLayoutDataToString(const std::vector<cc::LayoutData>& units) override {
    // The namespace has to be spelled out: the bare name would find this member and call itself
    // without end. The same goes for the two methods below.
    return column_service::ConvertLayoutDataToString(units);
  }

  Result<ConvertFunction> GetTypeConverter(cc::ColumnType from, cc::ColumnType to) override {
    return column_service::GetTypeConverter(from, to);
  }

  cc::RowMap ParseByColumns(const ::service::DataItem& row, const std::vector<Info>& columns) override {
    return column_service::ParseByColumns(row, columns);
  }

  Result<models::Column> CreateLocal(const Ctx& ctx, std::optional<std::uint64_t> user_id, const models::Dataset& d,
                                     const RequestCreateLocal& req) override {
    const bool local = d.Local.has_value();
    std::string path = req.Path;
    if (!path.empty()) {
      // Both path checks come before the counter is touched, so a refused path uses up no number.
      if (!IsStorageName(path, local))
        return std::unexpected(
            se::ValidationError({{"path", se::ValidationErrorField{"path", "storage_name", ""}}}).error());
      if (taken(d, path))
        return std::unexpected(
            se::ValidationError({{"path", se::ValidationErrorField{"path", "exists", ""}}}, Error("exist path"))
                .error());
      // The counter moves on for every created column, a named one too.
      if (auto n = datasets_->ReserveColumnIndex(ctx, d.Base.Id); !n)
        return std::unexpected(n.error().wrap("column_service service CreateLocal Save failed"));
    } else {
      // Each pass draws a fresh number. With the counter at 8 and "col_8" given by hand earlier,
      // the first pass finds it taken and the second settles on "col_9".
      for (int attempt = 0; path.empty(); ++attempt) {
        auto n = datasets_->ReserveColumnIndex(ctx, d.Base.Id);
        if (!n) return std::unexpected(n.error().wrap("column_service service CreateLocal Save failed"));
        auto candidate = fmt::format("col_{}", *n);
        if (!taken(d, candidate)) {
          path = std::move(candidate);
        } else if (attempt + 1 >= kNameAttempts) {
          return std::unexpected(Error("exist path"));
        }
      }
    }

    // undo captures this by reference and so sees its value at the time of the failure, not at the
    // time the lambda is made.
    bool added = false;
    auto undo = [&](const Error& e, const char* what) -> std::unexpected<Error> {
      if (added) {
        const Ctx after = ctx.without_cancel().with_timeout(kUndoTimeout);
        // Reading d.Local is valid here because added turns true only in the local branch. If the
        // drop fails too, the first error is kept and the drop's text is added to it.
        if (auto st = cache_->DropColumn(after, d.Local->CollectionName, path); !st)
          return std::unexpected(e.wrap(what).wrap(
              fmt::format("column_service service CreateLocal DropColumn failed: {}", st.error().what())));
      }
      return std::unexpected(e.wrap(what));
    };

    if (local) {
      // A failure here returns without undo, as no step before it added a column.
      if (auto st = cache_->CreateColumn(ctx, d.Local->CollectionName, cc::Column{path, req.base_type()}); !st)
        return std::unexpected(st.error().wrap("column_service service CreateLocal CreateColumn failed"));
      added = true;
    }
    // The order is the number of columns d already has, which puts the new one last: one column at
    // 0 gives 1.
    auto column = models::NewColumn(req.Name, path, req.SourcePath, "", user_id, req.base_type(),
                                    static_cast<std::int64_t>(d.Columns.size()));
    if (auto st = columns_->Create(ctx, column); !st)
      return undo(st.error(), "column service CreateLocal Create failed");
    models::Dataset link = d;
    if (auto st = datasets_->AssociateColumn(ctx, link, column); !st)
      return undo(st.error(), "column_service service CreateLocal Create failed");
    // Runs after Create because the join column carries the new column's id. Without join records,
    // the usual local case, there is nothing to add.
    if (d.Join.size() == 1) {
      models::DatasetJoin join = d.Join.front();
      models::DatasetJoinColumn jc;
      jc.ColumnId = column.Base.Id;
      jc.Name = column.Name;
      jc.Type = column.FieldType;
      if (auto st = datasets_->CreateJoinColumn(ctx, join, jc); !st)
        return undo(st.error(), "column_service service CreateLocal Create failed");
    } else if (d.Join.size() > 1) {
      return undo(Error("error while create column in the joined table"),
                  "column_service service CreateLocal Create failed");
    }
    return column;
  }

 private:
  std::shared_ptr<repository::column_repo::Repository> columns_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache_;
  std::shared_ptr<websocket_service::Interface> browsers_;
};

}  // namespace

bool IsStorageName(std::string_view path, bool local) {
  // The empty check must come first, since the next line reads path[0].
  if (path.empty() || path.size() > 63) return false;
  if (!ascii_letter(path[0]) && path[0] != '_') return false;
  for (char c : path)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  // Only the exact two letters are refused: "Id" fails on a local dataset, "idx" passes.
  if (local && path.size() == 2 && (path[0] == 'i' || path[0] == 'I') && (path[1] == 'd' || path[1] == 'D'))
    return false;
  return true;
}

std::shared_ptr<Interface> NewService(std::shared_ptr<repository::column_repo::Repository> columns,
                                      std::shared_ptr<repository::dataset_repo::Repository> datasets,
                                      std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
                                      std::shared_ptr<websocket_service::Interface> browsers) {
  return std::make_shared<service>(std::move(columns), std::move(datasets), std::move(cache), std::move(browsers));
}

}  // namespace manager::internal::services::column_service
