#pragma once
// The row filters of every rule a data option sends to the cache store, for one dataset and one caller:
// the dataset's row restrictions that apply to the caller, then the caller's filters from the CRM
// integration, then the client's own filters as one bracketed group, all joined by AND.
//
//   FilterBuilder fb(rights, rules, restrictions, integration, dataset, caller);
//   rule.Filter = KV_TRY(fb.Make(ctx, option.filters ? &*option.filters : nullptr));
//
// A caller holding no right on the dataset, or whom its restriction mode shuts out, gets the 403 "dataset
// access forbidden"; a filter value that is an object is the 400 "invalid filter value". One builder belongs
// to one request; Make may be called once per rule and recomputes everything.

#include <map>
#include <memory>
#include <vector>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/cache-connector/common/rule.hpp"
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

class FilterBuilder {
 public:
  // Each dependency missing stops with "is nil!".
  FilterBuilder(std::shared_ptr<access_rights_service::Service> access_rights,
                std::shared_ptr<repository::data_restrictions_repo::Repository> restriction_rules,
                std::shared_ptr<repository::dataset_repo::DataRestrictionsRepository> restriction_members,
                std::shared_ptr<const integrations::integration_orvex::Service> integration, models::Dataset dataset,
                ::app_types::type_module::UserAccessInfo user);

  // filters: the client's top-level filters (nullptr: none).
  Result<std::vector<RuleFilter>> Make(const Ctx& ctx, const std::vector<Filter>* filters) const;

 private:
  // The restriction filter, or nullopt when none applies.
  Result<std::optional<RuleFilter>> user_data_restrictions(const Ctx& ctx) const;
  Result<RuleFilter> aggregate(const std::vector<models::DataRestrictionRule>& rules) const;
  // Nothing for a filter without a column of the dataset; a bad operand is 400.
  Result<std::optional<RuleFilter>> filter_column(const Filter& f) const;

  std::shared_ptr<access_rights_service::Service> access_rights_;
  std::shared_ptr<repository::data_restrictions_repo::Repository> rules_;
  std::shared_ptr<repository::dataset_repo::DataRestrictionsRepository> members_;
  std::shared_ptr<const integrations::integration_orvex::Service> integration_;
  models::Dataset dataset_;
  std::shared_ptr<const ::app_types::type_module::UserAccessInfo> user_;
  std::map<std::uint64_t, models::Column> columns_;
};

}  // namespace manager::internal::services::filter_builder
