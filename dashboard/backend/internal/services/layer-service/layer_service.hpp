#pragma once
// Layers of a project. A new layer gets the next order number and a name unique within its project: the
// requested one, else the default of the caller's language ("Layer" for exactly "en", "Слой" otherwise),
// with 1, 2, ... appended while taken.

#include <memory>
#include <string>

#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"

namespace dashboard::internal::services::layer_service {

using ::tools::platform::Result;
using ::tools::user_context::UserContext;

struct SaveRequest {
  std::string Language;
  std::string Name;
  std::string LayerType;
};

// The default layer name of a language.
std::string DefaultLayerName(const std::string& language);

class Service {
 public:
  virtual ~Service() = default;
  // Reads the project's layers when its list is absent; the new layer, as re-read, joins the list.
  virtual Result<models::Layer> Create(const UserContext& ctx, models::Project& project,
                                       const SaveRequest& request) = 0;
  // Every layer of from (its list loaded) into to, with its order and name, its items, their bindings and
  // the column index of its table items.
  virtual ::tools::platform::Status CopyLayersToNewProject(const UserContext& ctx, const models::Project& from,
                                                           const models::Project& to) = 0;
};

// A dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewLayerService(std::shared_ptr<repository::db::LayerRepo> layers,
                                         std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
                                         std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
                                         std::shared_ptr<const data_option_service::DataOptionService> data_options);

}  // namespace dashboard::internal::services::layer_service
