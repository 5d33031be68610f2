#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::services::layer_service {

std::string DefaultLayerName(const std::string& language) { return language == "en" ? "Layer" : "Слой"; }

namespace {

class service final : public Service {
 public:
  explicit service(std::shared_ptr<repository::db::LayerRepo> layers)
      : layers_(::tools::di::NotNil(std::move(layers))) {}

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
  std::shared_ptr<repository::db::LayerRepo> layers_;
};

}  // namespace

std::shared_ptr<Service> NewLayerService(std::shared_ptr<repository::db::LayerRepo> layers) {
  return std::make_shared<service>(std::move(layers));
}

}  // namespace dashboard::internal::services::layer_service
