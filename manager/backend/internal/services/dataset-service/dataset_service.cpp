/*
 * Answers aggregate requests over datasets, counts a dataset's rows for its metadata and lists the
 * aggregate functions its engine offers. For a request, each data option passes the access checks,
 * is turned into rules by a builder that fits the dataset type, and is run as a count and a row
 * query on the cache engine. Calculated columns are then worked out on the rows, and a pivot is
 * made last. An option's failure stays in its own result and does not stop the others. Each method
 * that needs an engine gets one for the call and disconnects it afterwards.
 */
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/query_result.hpp"
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

namespace manager::internal::services::dataset_service {

namespace se = ::tools::server_errors;
namespace mc = ::tools::remote::manager_client;
namespace ccs = calculate_column_service;
using ::tools::di::NotNil;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::platform::TaskGroup;

namespace {

class service final : public Interface {
 public:
  // The checks look at d_ and not at d, which has been moved from by the time the body runs.
  service(Deps d, Settings s) : d_(std::move(d)), settings_(s) {
    NotNil(d_.access_rights);
    NotNil(d_.restriction_rules);
    NotNil(d_.datasets);
    NotNil(d_.integration);
    NotNil(d_.engines);
    NotNil(d_.pivot);
    NotNil(d_.datashaper);
    NotNil(d_.log);
  }

  Result<std::vector<std::string>> AggregateFuncsImplemented(const UserContext& uc, std::uint64_t id) override {
    const Ctx& ctx = uc;
    // Asked separately so that an unknown id answers with a 404 instead of the error of a failed
    // load.
    auto exists = d_.datasets->ExistsByIds(ctx, {id});
    if (!exists) return fail_wrap(exists.error(), "dataset_service service AggregateFuncsImplemented GetByID failed");
    if (!*exists)
      return fail_wrap(se::ServiceError(se::kNotFound, "", "dataset not found", 404).error(),
                       "dataset_service service AggregateFuncsImplemented GetByID failed");
    auto dataset = d_.datasets->GetWithPreloads(ctx, id, {"Local"});
    if (!dataset) return fail_wrap(dataset.error(), "dataset_service service AggregateFuncsImplemented GetByID failed");
    auto engine = d_.engines->GetEngine(ctx, *dataset);
    if (!engine) return fail_wrap(engine.error(), "dataset_service service AggregateFuncsImplemented getEngine failed");
    auto funcs = (*engine)->AggregateFuncsImplemented();
    (*engine)->Disconnect();
    return funcs;
  }

  Result<models::DatasetMetadata> CollectMetadata(const Ctx& ctx, const UserAccessInfo& user,
                                                  const models::Dataset& dataset) override {
    auto engine = d_.engines->GetEngine(ctx, dataset);
    if (!engine) return fail_wrap(engine.error(), "dataset_service service CollectMetadata getEngine failed");
    models::DatasetMetadata meta;
    // The count's outcome is kept aside and looked at only after the disconnect, so the engine is
    // released on failure too.
    auto count = metadata_count(ctx, user, dataset, **engine);
    (*engine)->Disconnect();
    if (!count) {
      d_.log->error(
          fmt::format("dataset_service service CollectMetadata getMetadataCount failed: {}", count.error().what()));
      // A failed count is logged and the metadata goes out without it; only a failure to get the
      // engine reaches the caller as an error.
      return meta;
    }
    meta.Count = *count;
    return meta;
  }

  Results QueryBuild(const UserContext& uc, const AggregateScheme& scheme, const Scope& scope) override {
    Results out;
    const UserAccessInfo* user = uc.CurrentUserInfo();
    for (std::size_t i = 0; i < scheme.data_options.size(); ++i) {
      const auto& option = scheme.data_options[i];
      const std::uint64_t id = option.dataset_id;
      // Skipped options leave no entry but still use up their position: without keys, the dataset
      // ids 5, 0, 9 give results under "0" and "2".
      if (id == 0) continue;
      std::string key = option.key ? *option.key : std::to_string(i);
      ReturnScheme result;
      // Whatever run_option filled in before failing, such as the total, is returned next to the
      // error.
      if (auto st = run_option(uc, user, scheme, option, scope, result); !st) result.error = st.error();
      out[key] = std::move(result);
    }
    return out;
  }

 private:
  // The dataset type picks the builder, and any type but "local" and "joined" is an error. The
  // filters are made for this user and dataset, so a builder must not be reused for another pair.
  Result<std::unique_ptr<BuilderHandler>> create_builder(const UserAccessInfo& user, const models::Dataset& dataset,
                                                         const mc::DataOption& option,
                                                         const AggregateScheme& scheme) const {
    auto filters = std::make_shared<const filter_builder::FilterBuilder>(
        d_.access_rights, d_.restriction_rules, d_.datasets, d_.integration, dataset, user, d_.log);
    if (dataset.DatasetType == "local")
      return rule_builders::NewSingleDatasetBuilder(dataset, option, scheme, filters, d_.datasets);
    if (dataset.DatasetType == "joined")
      return rule_builders::NewJoinDatasetBuilder(dataset, option, scheme, filters, d_.datasets);
    return fail("type not found");
  }

  Result<std::int64_t> metadata_count(const Ctx& ctx, const UserAccessInfo& user, const models::Dataset& dataset,
                                      ::cache_connector::EngineHandlersInterface& engine) const {
    // A made-up table option sends the count through the same builder and user filters as a real
    // query. Only Count is called on the rules, so no rows are fetched.
    mc::DataOption option;
    option.dataset_id = dataset.Base.Id;
    option.method = "table";
    AggregateScheme scheme;
    scheme.data_options = {option};
    scheme.limit = 0;
    scheme.offset = 0;
    auto builder = create_builder(user, dataset, option, scheme);
    if (!builder) return fail_wrap(builder.error(), "dataset_service service getMetadataCount createBuilder failed");
    auto rules = (*builder)->MakeRules(ctx);
    if (!rules) return fail_wrap(rules.error(), "dataset_service service getMetadataCount MakeRules failed");
    auto n = engine.Count(ctx, *rules);
    if (!n) return fail_wrap(n.error(), "dataset_service service getMetadataCount Count failed");
    return *n;
  }

  // Fills result step by step, so a later failure leaves the earlier parts in place. The access
  // checks come before the first look at the database.
  Status run_option(const UserContext& uc, const UserAccessInfo* user, const AggregateScheme& scheme,
                    const mc::DataOption& option, const Scope& scope, ReturnScheme& result) const {
    const Ctx& ctx = uc;
    const std::uint64_t id = option.dataset_id;
    // A share link opens its own datasets only; the visitor learns nothing of the others, not even whether
    // they exist.
    if (scope.only_datasets && !scope.only_datasets->contains(id))
      return fail(se::Forbidden("dataset access forbidden").error());
    // Must stay ahead of create_builder, which takes the user by reference.
    if (!user) return fail(se::Forbidden("dataset access forbidden").error());
    auto exists = d_.datasets->ExistsByIds(ctx, {id});
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(se::ServiceError(se::kNotFound, "", "Cannot find dataset by id", 404).error());
    // Loads more than the other methods do because the same dataset serves the builder, the engine
    // choice and the calculated columns.
    auto dataset = d_.datasets->GetWithPreloads(
        ctx, id, {"Fields", "Local", "Join.JoinColumns.Column", "Columns.Calculate.Variables"});
    if (!dataset) return fail(dataset.error());
    auto builder = create_builder(*user, *dataset, option, scheme);
    if (!builder) return fail(builder.error());
    auto rules = (*builder)->MakeRules(ctx);
    if (!rules) return fail(rules.error());
    KV_CHECK(run_query(ctx, *dataset, *rules, result));

    const auto columns = (*builder)->GetColumnsByKey();
    std::vector<ccs::ColumnKey> keys;
    keys.reserve(columns.size());
    for (const auto& c : columns) keys.push_back({c.Key, c.Column});
    // Runs before the pivot, which therefore gets rows that already hold the calculated columns.
    KV_CHECK(ccs::CalculateFromAggrResult(ctx, option, *dataset, result.rows, keys, d_.datashaper, d_.log));

    if (option.method == "pivot") KV_CHECK(d_.pivot->Make(ctx, result, **builder, option));
    // The move leaves dataset emptied, so it has to come after the calculation and the pivot, the
    // last steps that work with the dataset or its builder.
    if (scheme.get_dataset) result.dataset = std::move(*dataset);
    if (scheme.get_columns) result.columns = columns;
    return {};
  }

  // The count and the rows at once, on one engine, under the option's own deadline: the caller leaving
  // does not stop them, the deadline or the other query's failure does.
  Status run_query(const Ctx& ctx, const models::Dataset& dataset, const ::cache_connector::common::RuleGroup& rules,
                   ReturnScheme& result) const {
    // A rule group without rules selects nothing that could be answered.
    if (rules.empty()) return fail("dataset_service service runQuery empty rule group");
    auto engine = d_.engines->GetEngine(ctx, dataset);
    if (!engine) return fail_wrap(engine.error(), "dataset_service service runQuery getEngine failed");
    auto& e = **engine;
    // Disconnects on every way out of the function. Being declared after engine, it is destroyed
    // first, while the engine still exists.
    struct Disconnect {
      ::cache_connector::EngineHandlersInterface& e;
      ~Disconnect() { e.Disconnect(); }
    } disconnect{e};

    const Ctx shared = ctx.without_cancel().with_timeout(settings_.option_deadline);
    // Optional, so that a query that did not finish can be told from a total of 0 or an empty
    // list. Each task writes only its own variable, and both are read after the wait, so no lock
    // is needed.
    std::optional<std::int64_t> total;
    std::optional<std::vector<Row>> rows;
    Status st;
    {
      TaskGroup group(shared);
      group.go([&](const Ctx& c) -> Status {
        auto n = e.Count(c, rules);
        if (!n) return fail_wrap(n.error(), "dataset_service service runQuery Count failed");
        total = *n;
        return {};
      });
      // A limit of 0 on the first rule asks for the total alone, and the row query is not started.
      // No limit at all runs both. front() relies on the empty check at the top.
      const bool no_rows = rules.front().Limit && *rules.front().Limit == 0;
      if (!no_rows)
        group.go([&](const Ctx& c) -> Status {
          auto r = e.Aggregate(c, rules);
          if (!r) return fail_wrap(r.error(), "dataset_service service runQuery Aggregate failed");
          rows = std::move(*r);
          return {};
        });
      // Both tasks hold references to the locals above, so nothing may be read or left behind
      // before this returns.
      st = group.wait();
    }
    // Stored before the status is checked: if the row query fails after the count is done, the
    // total still reaches the result.
    if (total) result.total = total;
    if (rows) result.rows = std::move(*rows);
    if (!st) return fail_wrap(st.error(), "dataset_service service runQuery Wait failed");
    return {};
  }

  Deps d_;
  Settings settings_;
};

}  // namespace

std::shared_ptr<Interface> NewService(Deps deps, Settings settings) {
  return std::make_shared<service>(std::move(deps), settings);
}

}  // namespace manager::internal::services::dataset_service
