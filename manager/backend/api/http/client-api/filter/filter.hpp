/*
 * Declares the request shapes of the saved-filter routes and the handler that serves them. The
 * fields() tuple of a shape ties its members to their names in the JSON body, path or query,
 * together with the binding rules and trimming, and the REST service reads it when it binds a
 * request. Rules that involve several fields at once cannot be put there and live in the struct
 * rule. The handler's methods are const and share the REST service, the use case and the executor.
 */
#pragma once
// The saved-filter routes under /api/v1: GET /filter (List), POST /filter (Create), GET /filter/:id (Get),
// PUT /filter/:id (Update), DELETE /filter?ids=... (Delete) and GET /filter/:id/datasets/:dataset_id
// (GetAssociatedDataset: the dataset object itself, not under "row"). Building the handler registers the
// body's struct rule with the REST service. After a create, update or delete the audit records go to the
// after-answer executor when the request carries an audit logger.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/filter-use-case/filter_use_case.hpp"

namespace manager::api::http::client_api::filter {

using ::tools::http::Context;
using ::tools::rest_service::field;

// One entry of the users or groups list; the same shape serves both, so Id is a user id in one and
// a group id in the other. Neither field has a binding rule.
struct RightsItem {
  std::uint64_t Id = 0;
  std::int64_t AccessRight = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &RightsItem::Id, {.json = "id"}),
                           field("AccessRight", &RightsItem::AccessRight, {.json = "access_right"}));
  }
};

// dataset_select as received: its own rules (dataset_id and view_column_id present, 0 allowed) are the
// struct rule's; the nested dataset and column objects of an answer are ignored.
struct DatasetSelectItem {
  // Optional ids keep a missing key apart from a sent 0, which the struct rule depends on.
  std::optional<std::uint64_t> DatasetId, ViewColumnId, KeyColumnId, OrderBy;
  std::string OrderDirection;
  // Kept as raw JSON here and converted to the model type only in to_use_case, where a mismatch
  // becomes a bad request.
  nlohmann::json Filters;
  static auto fields() {
    return std::make_tuple(field("DatasetId", &DatasetSelectItem::DatasetId, {.json = "dataset_id"}),
                           field("ViewColumnId", &DatasetSelectItem::ViewColumnId, {.json = "view_column_id"}),
                           field("KeyColumnId", &DatasetSelectItem::KeyColumnId, {.json = "key_column_id"}),
                           field("OrderBy", &DatasetSelectItem::OrderBy, {.json = "order_by"}),
                           field("OrderDirection", &DatasetSelectItem::OrderDirection, {.json = "order_direction"}),
                           field("Filters", &DatasetSelectItem::Filters, {.json = "filters"}));
  }
};

// One choice of a custom list. An empty Label is refused by the struct rule, while an empty Key
// passes.
struct CustomSelectionItem {
  std::string Key, Label;
  static auto fields() {
    return std::make_tuple(field("Key", &CustomSelectionItem::Key, {.json = "key"}),
                           field("Label", &CustomSelectionItem::Label, {.json = "label"}));
  }
};

// The body of both create and update. An update is bound by the same rules as a create, so name,
// type, sub_type and action must be sent again even when they do not change.
struct RequestCreate {
  std::string Name, Key, Position, Type, SubType, Action;
  // Absent and empty differ: on update an absent list leaves the stored rights alone and an empty
  // one clears them.
  std::optional<std::vector<RightsItem>> Users;
  std::optional<std::vector<RightsItem>> Groups;
  bool HasDefaultValue = false;
  // Any JSON value is taken; null and an absent key are treated alike.
  nlohmann::json DefaultValue;
  std::optional<DatasetSelectItem> DatasetSelect;
  std::optional<std::vector<CustomSelectionItem>> CustomSelect;
  static auto fields() {
    // Trimming comes before the rules, so a name of three spaces fails as required. A name of 250
    // passes and one of 251 fails with max.
    return std::make_tuple(
        field("Name", &RequestCreate::Name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Key", &RequestCreate::Key, {.json = "key", .mod = "trim"}),
        field("Position", &RequestCreate::Position, {.json = "position", .mod = "trim"}),
        field("Type", &RequestCreate::Type, {.json = "type", .binding = "required", .mod = "trim"}),
        field("SubType", &RequestCreate::SubType, {.json = "sub_type", .binding = "required", .mod = "trim"}),
        field("Action", &RequestCreate::Action, {.json = "action", .binding = "required", .mod = "trim"}),
        field("Users", &RequestCreate::Users, {.json = "users"}),
        field("Groups", &RequestCreate::Groups, {.json = "groups"}),
        field("HasDefaultValue", &RequestCreate::HasDefaultValue, {.json = "has_default_value"}),
        field("DefaultValue", &RequestCreate::DefaultValue, {.json = "default_value"}),
        field("DatasetSelect", &RequestCreate::DatasetSelect, {.json = "dataset_select"}),
        field("CustomSelect", &RequestCreate::CustomSelect, {.json = "custom_select"}));
  }
};

// The struct rule of RequestCreate: which option source a type takes, and the source's own rules.
void registerRequestStructValidation(::tools::rest_service::Service& rest);

// An id of 0 is reported as required, because zero counts as missing before gt=0 is looked at.
struct requestId {
  std::uint64_t Id = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &requestId::Id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestUriIDWithDataset {
  // The nested struct brings its own path rule, and its errors are keyed with the field name in
  // front, as in requestId.id.
  filter::requestId RequestId;
  std::uint64_t DatasetId = 0;
  static auto fields() {
    return std::make_tuple(
        field("requestId", &RequestUriIDWithDataset::RequestId),
        field("DatasetId", &RequestUriIDWithDataset::DatasetId, {.uri = "dataset_id", .binding = "required,gt=0"}));
  }
};

// Several ids are sent by repeating the key, as in ids=1&ids=2; at least one must be present.
struct RequestIdsArray {
  std::vector<std::uint64_t> Ids;
  static auto fields() {
    return std::make_tuple(field("Ids", &RequestIdsArray::Ids, {.form = "ids", .binding = "required,min=1"}));
  }
};

// The initial values are the defaults: a request without limit gets 30 rows from offset 0. The
// bounds still apply to values that are sent, so limit=0 and limit=251 are refused, and the order
// direction must be in capitals.
struct RequestListParams {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string Search, OrderBy, OrderDirection;
  std::vector<std::uint64_t> IncludeIds;
  static auto fields() {
    return std::make_tuple(field("Offset", &RequestListParams::Offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &RequestListParams::Limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("Search", &RequestListParams::Search, {.form = "search"}),
                           field("OrderBy", &RequestListParams::OrderBy, {.form = "order_by"}),
                           field("OrderDirection", &RequestListParams::OrderDirection,
                                 {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
                           field("IncludeIds", &RequestListParams::IncludeIds, {.form = "include_ids"}));
  }
};

class Handler {
 public:
  // None of the three pointers may be null. The constructor also changes the REST service by
  // registering the body rule on it.
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::use_cases::filter_use_case::Interface> use_case,
          std::shared_ptr<::tools::platform::Executor> after_answer);

  void List(Context& c) const;
  void Create(Context& c) const;
  void Get(Context& c) const;
  void GetAssociatedDataset(Context& c) const;
  void Update(Context& c) const;
  void Delete(Context& c) const;

 private:
  // Call it after the answer is set; action is copied, so the pointer need not outlive the call.
  void audit(Context& c, const char* action, const std::vector<::manager::internal::models::Filter>& filters) const;

  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::filter_use_case::Interface> uc_;
  // Shared with its creator, who is also the one to stop it: this class does not drain the queue.
  std::shared_ptr<::tools::platform::Executor> after_answer_;
};

}  // namespace manager::api::http::client_api::filter
