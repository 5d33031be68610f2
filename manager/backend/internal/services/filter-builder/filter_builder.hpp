#pragma once
// The row filters of every rule a data option sends to the cache store, for one dataset and one caller:
// the dataset's row restrictions that apply to the caller, then the caller's filters from the CRM
// integration, then the client's own filters as one bracketed group, all joined by AND.
//
//   FilterBuilder fb(rights, rules, restrictions, integration, dataset, caller, log);
//   rule.Filter = KV_TRY(fb.Make(ctx, option.filters ? &*option.filters : nullptr));
//
// A joined dataset asks for the two parts apart: the system filters (restriction and integration) once,
// each condition naming the table that owns its column, and the client's filters per joined table:
//
//   main_rule.Filter = KV_TRY(fb.System(ctx, &tables_by_column));
//   if (auto c = KV_TRY(fb.Client(&filters_of_join))) rule.Filter.push_back(std::move(*c));
//
// A caller holding no right on the dataset, or whom its restriction mode shuts out, gets the 403 "dataset
// access forbidden"; a filter value that is an object is the 400 "invalid filter value". A stored
// restriction filter that names no column of the dataset (or, with tables given, no column of a table
// taking part), or a calculated column computed on each query (whose values no row condition can read),
// stands as a condition no row meets, and is logged with the dataset and the rule: a restriction can only
// narrow. A client's filter on such a column is left out. One builder belongs to one request; each call
// recomputes everything.

#include <map>
#include <memory>
#include <vector>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"

namespace manager::internal::services::filter_builder {

using ::cache_connector::common::RuleFilter;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using Filter = ::tools::remote::manager_client::Filter;
// Dataset column id -> the table owning it, as its rule names it.
using ColumnTables = std::map<std::uint64_t, std::vector<std::string>>;

class FilterBuilder {
 public:
  // Each dependency missing stops with "is nil!".
  FilterBuilder(std::shared_ptr<access_rights_service::Service> access_rights,
                std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules,
                std::shared_ptr<repository::dataset_repo::DataRestrictionsRepository> restriction_members,
                std::shared_ptr<const integrations::integration_orvex::Service> integration, models::Dataset dataset,
                ::app_types::type_module::UserAccessInfo user, std::shared_ptr<::tools::logging::Logger> log);

  // filters: the client's top-level filters (nullptr: none). The system filters, then the client's group.
  Result<std::vector<RuleFilter>> Make(const Ctx& ctx, const std::vector<Filter>* filters) const;
  // The restriction and integration filters; with tables, every condition names its column's table.
  Result<std::vector<RuleFilter>> System(const Ctx& ctx, const ColumnTables* tables) const;
  // The client's filters as one group; nullopt when none applies.
  Result<std::optional<RuleFilter>> Client(const std::vector<Filter>* filters) const;

 private:
  // The restriction filter, or nullopt when none applies.
  Result<std::optional<RuleFilter>> user_data_restrictions(const Ctx& ctx, const ColumnTables* tables) const;
  Result<RuleFilter> aggregate(const std::vector<models::DataRestrictionRule>& rules, const ColumnTables* tables) const;
  // The integration group's conditions, each given the table of its column.
  void qualify_integration(RuleFilter& group, const ColumnTables& tables) const;
  // Nothing for a filter without a column of the dataset; a bad operand is 400.
  Result<std::optional<RuleFilter>> filter_column(const Filter& f) const;

  std::shared_ptr<access_rights_service::Service> access_rights_;
  std::shared_ptr<repository::data_restrictions_repo::Repository> rules_;
  std::shared_ptr<repository::dataset_repo::DataRestrictionsRepository> members_;
  std::shared_ptr<const integrations::integration_orvex::Service> integration_;
  models::Dataset dataset_;
  std::shared_ptr<const ::app_types::type_module::UserAccessInfo> user_;
  std::shared_ptr<::tools::logging::Logger> log_;
  std::map<std::uint64_t, models::Column> columns_;
};

}  // namespace manager::internal::services::filter_builder
