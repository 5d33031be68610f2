#pragma once
// Layers of a project and their settings items. A new layer gets the next order number and a name unique
// within its project: the requested one, else the default of the caller's language ("Layer" for exactly
// "en", "Слой" otherwise), with 1, 2, ... appended while taken. Bindings name items by uid towards clients
// and by id in storage; the column index of the table items and the filter links of the filter items are
// written wherever items are stored.
//
//   auto layer = KV_TRY(service->Create(user_ctx, project, {.Language = "en", .Name = "Sales"}));
//   auto bindings = service->BindingSettingsIdToUid(*layer.settings);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"

namespace dashboard::internal::services::layer_service {

using ::tools::json::from_json;
using ::tools::json::to_json;
using ::tools::platform::Result;
using ::tools::user_context::UserContext;

// A binding as clients send and read it: the two items by uid. An empty type is stored as "suggest".
struct SettingsBinding {
  std::string SettingsItemUid;
  std::string BindWithUid;
  std::uint64_t DatasetId = 0;
  std::uint64_t ColumnId = 0;
  std::string BindingType;
  template <class V>
  void visit(V& v) {
    v("settings_item_uid", SettingsItemUid);
    v("bind_with_uid", BindWithUid);
    v("dataset_id", DatasetId);
    v("column_id", ColumnId);
    v("binding_type", BindingType);
  }
};

// The input of Create and Update; an absent list keeps (Update) or leaves empty (Create) its part.
struct SaveRequest {
  std::string Language;
  std::string Name;
  std::string LayerType;
  std::optional<std::vector<models::SettingsItem>> Settings;
  std::optional<std::vector<SettingsBinding>> Bindings;
  std::optional<std::vector<models::SettingsDisplayBinding>> DisplayBindings;
};

// The default layer name of a language.
std::string DefaultLayerName(const std::string& language);
// What a copy's name gains: " - copy" for exactly "en", " - копия" otherwise.
std::string DefaultCopiedLayerNameAddition(const std::string& language);

class Service {
 public:
  virtual ~Service() = default;
  // The stored bindings of the items in client form; an id that names no item of the list gives "".
  virtual std::vector<SettingsBinding> BindingSettingsIdToUid(const std::vector<models::SettingsItem>& items) const = 0;
  // The client bindings against the items' ids; a uid that names no item gives 0 (its insert fails).
  virtual std::vector<models::SettingsBinding> BindingSettingsUidToId(
      const std::optional<std::vector<SettingsBinding>>& bindings,
      const std::vector<models::SettingsItem>& items) const = 0;
  // The layer copied last into project under its name with the language's addition: its items and their
  // bindings, without layer type and display bindings.
  virtual Result<models::Layer> Copy(const UserContext& ctx, const models::Layer& layer, const models::Project& project,
                                     const std::string& language) = 0;
  // Every layer of from (its list loaded) into to, with its order and name, its items, their bindings, the
  // column index and filter links of its items.
  virtual ::tools::platform::Status CopyLayersToNewProject(const UserContext& ctx, const models::Project& from,
                                                           const models::Project& to) = 0;
  // Reads the project's layers when its list is absent; the new layer, as re-read, joins the list.
  virtual Result<models::Layer> Create(const UserContext& ctx, models::Project& project,
                                       const SaveRequest& request) = 0;
  // Replaces the layer's name, type and the lists the request carries, in one transaction. Another layer's
  // name is a 400 validation error; a layer of another project is not found.
  virtual Result<models::Layer> Update(const UserContext& ctx, const models::Project& project, std::uint64_t layer_id,
                                       const SaveRequest& request) = 0;
};

// A dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewLayerService(std::shared_ptr<repository::db::LayerRepo> layers,
                                         std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
                                         std::shared_ptr<::db_connector::tx::Injector> injector,
                                         std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
                                         std::shared_ptr<const data_option_service::DataOptionService> data_options);

}  // namespace dashboard::internal::services::layer_service
