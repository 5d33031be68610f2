/*
 * Writes saved filters once their name and dataset have passed check. Create and Update both start
 * there, and the first failure returns before anything is written. Repository errors are wrapped
 * with the method and step that failed, while a refusal is a validation error naming the field.
 * The service keeps no state besides its two repositories, so the name lock protects a write only
 * if ctx carries the transaction that the write also uses.
 */
#include "manager/backend/internal/services/filter-service/filter_service.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::services::filter_service {

namespace se = ::tools::server_errors;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

namespace {

::tools::platform::Error validation(const std::string& field, const std::string& key, const std::string& message) {
  // The message is set afterwards, replacing whatever ValidationError put there.
  auto e = se::ValidationError({{field, se::ValidationErrorField{field, key, ""}}});
  e.Message = message;
  return e.error();
}

// For example, failed("Update", "LockName") gives "filter_service service Update LockName failed".
std::string failed(const char* method, const char* step) {
  return fmt::format("filter_service service {} {} failed", method, step);
}

class service final : public Service {
 public:
  service(std::shared_ptr<repository::filter_repo::Repository> f,
          std::shared_ptr<repository::dataset_repo::Repository> d)
      : filters_(::tools::di::NotNil(std::move(f))), datasets_(::tools::di::NotNil(std::move(d))) {}

  Result<models::Filter> Create(const Ctx& ctx, models::Filter filter) override {
    // Id 0 stands for a filter not stored yet. The check reads the filter, so it has to come
    // before the move below.
    KV_CHECK(check(ctx, 0, filter, "Create"));
    auto stored = filters_->Create(ctx, std::move(filter));
    if (!stored) return fail_wrap(stored.error(), failed("Create", "Create"));
    return stored;
  }

  Result<models::Filter> Update(const Ctx& ctx, std::uint64_t id, models::Filter filter) override {
    KV_CHECK(check(ctx, id, filter, "Update"));
    // Loaded after the check, so an update of a missing filter under a taken name reports the name
    // first.
    auto loaded = filters_->GetWithPreloads(ctx, id);
    if (!loaded) return fail_wrap(loaded.error(), failed("Update", "GetWithPreloads"));
    models::Filter f = std::move(*loaded);
    // Fields are copied one by one onto the stored filter. A field added to the model keeps its
    // stored value until it is copied here too.
    f.Name = std::move(filter.Name);
    f.Key = std::move(filter.Key);
    f.Position = std::move(filter.Position);
    f.Type = std::move(filter.Type);
    f.SubType = std::move(filter.SubType);
    f.Action = std::move(filter.Action);
    f.HasDefaultValue = filter.HasDefaultValue;
    f.DefaultValue = std::move(filter.DefaultValue);
    f.DatasetSelect = std::move(filter.DatasetSelect);
    f.CustomSelect = std::move(filter.CustomSelect);
    auto stored = filters_->Update(ctx, id, std::move(f));
    if (!stored) return fail_wrap(stored.error(), failed("Update", "Update"));
    return stored;
  }

 private:
  // The name is locked for the rest of the caller's transaction before it is checked.
  Status check(const Ctx& ctx, std::uint64_t id, const models::Filter& f, const char* op) {
    if (auto st = filters_->LockName(ctx, f.Name); !st) return fail_wrap(st.error(), failed(op, "LockName"));
    auto exists = filters_->AlreadyExists(ctx, id, f.Name);
    if (!exists) return fail_wrap(exists.error(), failed(op, "AlreadyExists"));
    if (*exists) return std::unexpected(validation("name", "exists", "already exists"));
    // Dataset id 0 means that no dataset is selected, and the lookup is skipped.
    if (f.DatasetSelect.DatasetId != 0) {
      auto found = datasets_->ExistsByIds(ctx, {f.DatasetSelect.DatasetId});
      if (!found) return fail_wrap(found.error(), failed(op, "ExistsByIds"));
      if (!*found) return std::unexpected(validation("dataset_id", "removed", "dataset not exists"));
    }
    return {};
  }

  std::shared_ptr<repository::filter_repo::Repository> filters_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
};

}  // namespace

std::shared_ptr<Service> NewFilterService(std::shared_ptr<repository::filter_repo::Repository> filters,
                                          std::shared_ptr<repository::dataset_repo::Repository> datasets) {
  return std::make_shared<service>(std::move(filters), std::move(datasets));
}

}  // namespace manager::internal::services::filter_service
