/*
 * Reads, inserts, edits and deletes rows of a dataset's storage table for a user. Each public
 * method passes a chain of gates and returns at the first that fails: the role right (writes
 * only), the access right to the dataset, the lookup of its table and, where a row id is given,
 * the form of that id. Only then is the table touched through the cache. A write that reached the
 * table ends by updating the dataset's last-update data, so an error from that last step reaches
 * the caller although the rows have already changed.
 */
#include "manager/backend/internal/use-cases/data-line-use-case/data_line_use_case.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

namespace manager::internal::use_cases::data_line_use_case {

namespace se = ::tools::server_errors;
namespace ar = repository::access_rights_repo;
namespace cc = ::cache_connector::common;
using ::tools::platform::Ctx;
using ::tools::platform::Error;

namespace {

// Role right codes: 4 view datasets, 8 datasets full.
constexpr std::int64_t kMaskChange =
    services::role_model_service::kViewDatasets | services::role_model_service::kFullDatasets;

// For op "Edit" and step "UpdateOne" the added text is "data_line_use_case useCase Edit UpdateOne
// failed", which tells apart the same step failing under different operations.
std::unexpected<Error> fail(const Error& e, const char* op, const char* step) {
  return std::unexpected(e.wrap(fmt::format("data_line_use_case useCase {} {} failed", op, step)));
}
std::unexpected<Error> forbidden(std::string message) {
  return std::unexpected(se::Forbidden(std::move(message)).error());
}
std::unexpected<Error> bad_id() {
  return std::unexpected(se::BadRequest("bad id", ::cache_connector::drivers::ErrUnableParseUuid()).error());
}

// Keeps nothing between calls except the dependencies, which no method replaces after
// construction.
class useCase final : public Interface {
 public:
  // The methods use these dependencies without checking them, so a missing one must show up here.
  // The checks read d_ because the parameter has been moved from by then.
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.access);
    ::tools::di::NotNil(d_.cache);
    ::tools::di::NotNil(d_.datasets);
    ::tools::di::NotNil(d_.restriction_rules);
    ::tools::di::NotNil(d_.integration);
    ::tools::di::NotNil(d_.log);
  }

  Status Delete(const UserContext& uc, std::uint64_t dataset_id, const std::string& id) override {
    constexpr const char* op = "Delete";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("role does not have access");
    if (auto st = check_access(uc, dataset_id, ar::kAccessEdit, op); !st) return st;
    auto dataset = table_of(uc, dataset_id, op, false);
    if (!dataset) return std::unexpected(dataset.error());
    // Comes after the access checks, so a caller without rights gets the refusal even when the id
    // is malformed.
    if (!::cache_connector::drivers::IsUuid(id)) return bad_id();
    if (auto st = d_.cache->DeleteOne(uc, dataset->Local->CollectionName, id); !st)
      return fail(st.error(), op, "DeleteOne");
    return touched(uc, *dataset, op);
  }

  Result<Line> Edit(const UserContext& uc, std::uint64_t dataset_id, const std::string& id,
                    const Line& values) override {
    constexpr const char* op = "Edit";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange))
      return forbidden("the role does not have access");
    if (auto st = check_access(uc, dataset_id, ar::kAccessEdit, op); !st) return std::unexpected(st.error());
    auto dataset = table_of(uc, dataset_id, op, true);
    if (!dataset) return std::unexpected(dataset.error());
    if (!::cache_connector::drivers::IsUuid(id)) return bad_id();
    Line out;
    // Only keys equal to a column's Path get through, the rest are dropped without an error: with
    // columns a and b, the values {a: 1, x: 2} write and return {a: 1}.
    for (const auto& c : dataset->Columns) {
      if (auto v = values.find(c.Path); v != values.end()) out[c.Path] = v->second;
    }
    // Nothing of the dataset's to write: the row stays as it is.
    if (out.empty()) return out;
    if (auto st = d_.cache->UpdateOne(uc, dataset->Local->CollectionName, id, out); !st)
      return fail(st.error(), op, "UpdateOne");
    if (auto st = touched(uc, *dataset, op); !st) return std::unexpected(st.error());
    return out;
  }

  // Needs read access to the dataset only; the role mask that the writes demand is not asked for.
  Result<Line> Get(const UserContext& uc, std::uint64_t dataset_id, const std::string& id) override {
    constexpr const char* op = "Get";
    if (auto st = check_access(uc, dataset_id, ar::kAccessRead, op); !st) return std::unexpected(st.error());
    auto dataset = table_of(uc, dataset_id, op, false);
    if (!dataset) return std::unexpected(dataset.error());
    if (!::cache_connector::drivers::IsUuid(id)) return bad_id();
    const std::string& table = dataset->Local->CollectionName;

    // The caller's row restrictions: a row outside them is not found (a caller they shut out gets 403).
    const auto* info = uc.CurrentUserInfo();
    // The filter builder below takes the user by reference, so a null one has to be refused first.
    if (!info) return forbidden("not enough access rights");
    services::filter_builder::FilterBuilder filters(d_.access, d_.restriction_rules, d_.datasets, d_.integration,
                                                    *dataset, *info, d_.log);
    auto restricted = filters.Make(uc, nullptr);
    if (!restricted) return fail(restricted.error(), op, "Make");
    // An empty filter means no restriction applies to this caller, and the extra count is skipped.
    if (!restricted->empty()) {
      cc::Rule rule;
      rule.TableName = {table};
      // The restrictions go in as one nested group, so the id condition applies to the group as a
      // whole. If they hold an OR, the result is (A OR B) AND id, not A OR (B AND id), which would
      // also count other rows.
      rule.Filter.push_back(cc::RuleFilter{.Logical = "AND", .Child = std::move(*restricted)});
      rule.Filter.push_back(cc::RuleFilter{.Name = "id", .Action = "eq", .Value = cc::Value(id), .Logical = "AND"});
      auto n = d_.cache->Count(uc, {rule});
      if (!n) return fail(n.error(), op, "Count");
      // The same answer as for an absent row, so the caller cannot tell a hidden row from one that
      // does not exist.
      if (*n == 0) return std::unexpected(se::NotFound("row not found").error());
    }
    // This read goes by id alone and knows nothing of the restrictions, so the count above must
    // come before it.
    auto row = d_.cache->FindOne(uc, table, id);
    if (!row) return fail(row.error(), op, "FindOne");
    if (row->empty()) return std::unexpected(se::NotFound("row not found").error());
    return row;
  }

  Result<Line> Insert(const UserContext& uc, std::uint64_t dataset_id, const Line& line) override {
    constexpr const char* op = "Insert";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("not enough role rights");
    if (auto st = check_access(uc, dataset_id, ar::kAccessEdit, op); !st) return std::unexpected(st.error());
    auto dataset = table_of(uc, dataset_id, op, true);
    if (!dataset) return std::unexpected(dataset.error());
    Line out;
    for (const auto& c : dataset->Columns) {
      // Looked up under the Path as stored, written under its lower-case form: Path "Name" takes
      // line["Name"] and fills out["name"].
      if (auto v = line.find(c.Path); v != line.end()) out[helpers::ToLower(c.Path)] = v->second;
    }
    if (auto st = d_.cache->InsertOne(uc, dataset->Local->CollectionName, out); !st)
      return fail(st.error(), op, "InsertOne");
    if (auto st = touched(uc, *dataset, op); !st) return std::unexpected(st.error());
    return out;
  }

  Result<std::vector<Line>> InsertMany(const UserContext& uc, std::uint64_t dataset_id,
                                       const std::vector<Line>& lines) override {
    constexpr const char* op = "InsertMany";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange))
      return forbidden("the role does not have access");
    auto has = d_.access->HasAccessRights(
        uc, {.EntityType = ar::kEntityDataset, .EntityId = dataset_id, .Right = ar::kAccessEdit});
    if (!has) return std::unexpected(has.error());
    if (!has->allowed) return forbidden("not enough access rights");
    auto dataset = table_of(uc, dataset_id, op, true);
    if (!dataset) return std::unexpected(dataset.error());
    std::vector<Line> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
      Line row;
      for (const auto& c : dataset->Columns) {
        const std::string path = helpers::ToLower(c.Path);
        if (auto v = line.find(path); v != line.end()) row[path] = v->second;
      }
      // A line without any matching key still adds an empty row, so out[i] always belongs to
      // lines[i].
      out.push_back(std::move(row));
    }
    // True only when no lines were given; the table and the last-update data then stay untouched.
    if (out.empty()) return out;
    if (auto st = d_.cache->InsertMany(uc, dataset->Local->CollectionName, out); !st)
      return fail(st.error(), op, "InsertMany");
    if (auto st = touched(uc, *dataset, op); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  // A lookup that fails returns its own wrapped error, while a completed lookup that denies the
  // right gives the forbidden answer.
  Status check_access(const UserContext& uc, std::uint64_t id, ar::AccessRight level, const char* op) {
    auto has = d_.access->HasAccessRights(uc, {.EntityType = ar::kEntityDataset, .EntityId = id, .Right = level});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return forbidden("not enough access rights");
    return {};
  }

  // The dataset with its current table (with_columns: read with its default preloads, columns among them).
  Result<models::Dataset> table_of(const Ctx& ctx, std::uint64_t id, const char* op, bool with_columns) {
    auto d = with_columns ? d_.datasets->GetWithPreloads(ctx, id) : d_.datasets->GetByID(ctx, id);
    if (!d) return fail(d.error(), op, with_columns ? "GetWithPreloads" : "GetByID");
    // Callers dereference Local and use CollectionName unchecked, relying on this test.
    if (!d->Local || d->Local->CollectionName.empty())
      return std::unexpected(se::NotFound("dataset not found").error());
    return d;
  }

  Status touched(const Ctx& ctx, models::Dataset& dataset, const char* op) {
    if (auto st = d_.datasets->UpdateLastUpdateData(ctx, dataset); !st)
      return fail(st.error(), op, "UpdateLastUpdateData");
    return {};
  }

  Deps d_;
};

}  // namespace

// The class sits in an unnamed namespace, so other code can create it only through this function.
std::shared_ptr<Interface> NewDataLineUseCases(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::data_line_use_case
