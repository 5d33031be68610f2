#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/models/columns.hpp"

namespace dashboard::internal::services::layer_service {

std::string DefaultLayerName(const std::string& language) { return language == "en" ? "Layer" : "Слой"; }

namespace {

class service final : public Service {
 public:
  service(std::shared_ptr<repository::db::LayerRepo> layers,
          std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
          std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
          std::shared_ptr<const data_option_service::DataOptionService> data_options)
      : layers_(::tools::di::NotNil(std::move(layers))),
        bindings_(::tools::di::NotNil(std::move(bindings))),
        item_columns_(::tools::di::NotNil(std::move(item_columns))),
        data_options_(::tools::di::NotNil(std::move(data_options))) {}

  ::tools::platform::Status CopyLayersToNewProject(const UserContext& ctx, const models::Project& from,
                                                   const models::Project& to) override {
    if (!from.layers) return {};
    for (const auto& source : *from.layers) {
      models::Layer layer;
      layer.project_id = to.id;
      layer.order = source.order;
      layer.name = source.name;
      layer.settings.emplace();
      const auto& items = source.settings ? *source.settings : std::vector<models::SettingsItem>{};
      for (const auto& s : items) {
        models::SettingsItem item;
        item.type = s.type;
        item.uid = s.uid;
        item.widget_id = s.widget_id;
        item.svg_id = s.svg_id;
        item.payload = s.payload;
        item.gridster_settings = s.gridster_settings;
        layer.settings->push_back(std::move(item));
      }
      KV_CHECK_WRAP(layers_->Create(ctx, layer), "layer_service service CopyLayersToNewProject Create failed");
      // The copies' ids in the order of their sources.
      std::unordered_map<std::uint64_t, std::uint64_t> new_id;
      for (std::size_t i = 0; i < items.size(); ++i) new_id[items[i].id] = (*layer.settings)[i].id;
      const auto copied = [&](std::uint64_t id) { return new_id.contains(id) ? new_id[id] : 0; };
      std::vector<models::SettingsBinding> bindings;
      for (const auto& s : items)
        for (const auto& b : s.bindings) {
          models::SettingsBinding copy;
          copy.settings_item_id = copied(b.settings_item_id);
          copy.bind_settings_item_id = copied(b.bind_settings_item_id);
          copy.dataset_id = b.dataset_id;
          copy.column_id = b.column_id;
          copy.binding_type = b.binding_type;
          bindings.push_back(std::move(copy));
        }
      KV_CHECK_WRAP(bindings_->Create(ctx, bindings), "layer_service service CopyLayersToNewProject Create failed");
      KV_CHECK_WRAP(index_items(ctx, *layer.settings), "layer_service service CopyLayersToNewProject Create failed");
    }
    return {};
  }

  Result<models::Layer> Create(const UserContext& ctx, models::Project& project, const SaveRequest& request) override {
    if (!project.layers)
      project.layers = KV_TRY_WRAP(layers_->List(ctx, {.ProjectID = project.id}, std::nullopt, std::nullopt),
                                   "layer_service service Create List failed");
    std::int64_t top = 0;
    for (const auto& l : *project.layers) top = std::max(top, l.order);
    const std::string base = request.Name.empty() ? DefaultLayerName(request.Language) : request.Name;
    std::string name = base;
    for (int i = 1;
         std::any_of(project.layers->begin(), project.layers->end(), [&](const auto& l) { return l.name == name; });
         ++i)
      name = fmt::format("{}{}", base, i);
    models::Layer layer;
    layer.project_id = project.id;
    layer.order = top + 1;
    layer.name = name;
    layer.layer_type = request.LayerType;
    KV_CHECK_WRAP(layers_->Create(ctx, layer), "layer_service service Create Create failed");
    auto stored = KV_TRY_WRAP(layers_->Get(ctx, layer.id), "layer_service service Create Get failed");
    project.layers->push_back(stored);
    return stored;
  }

 private:
  // The column index of the table items; a table payload that does not decode names no column.
  ::tools::platform::Status index_items(const UserContext& ctx, const std::vector<models::SettingsItem>& items) {
    std::vector<models::SettingsItemColumn> rows;
    for (const auto& item : items) {
      if (item.type != "table") continue;
      models::SettingsItemTable table;
      try {
        nlohmann::json::parse(item.payload.view()).get_to(table);
      } catch (const std::exception&) {
        continue;
      }
      for (auto column : data_options_->ExtractColumnsFromDataOption(table.data_option))
        rows.push_back({.settings_item_id = item.id, .dataset_id = table.data_option.dataset_id, .column_id = column});
    }
    return item_columns_->Create(ctx, rows);
  }

  std::shared_ptr<repository::db::LayerRepo> layers_;
  std::shared_ptr<repository::db::SettingsBindingRepo> bindings_;
  std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns_;
  std::shared_ptr<const data_option_service::DataOptionService> data_options_;
};

}  // namespace

std::shared_ptr<Service> NewLayerService(std::shared_ptr<repository::db::LayerRepo> layers,
                                         std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
                                         std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
                                         std::shared_ptr<const data_option_service::DataOptionService> data_options) {
  return std::make_shared<service>(std::move(layers), std::move(bindings), std::move(item_columns),
                                   std::move(data_options));
}

}  // namespace dashboard::internal::services::layer_service
