#include "common/backend/tools/entities/handler.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::entities {

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<const Service> service,
                 HandlerOptions options)
    : rest_(::tools::di::NotNil(std::move(rest))),
      service_(::tools::di::NotNil(std::move(service))),
      options_(std::move(options)) {}

void Handler::GetDependencies(::tools::http::Context& c) const {
  requestUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  const tools::platform::Ctx ctx = options_.context ? options_.context(c) : c.ctx();
  if (options_.may_read) {
    if (auto st = options_.may_read(ctx, uri.entity_type, uri.id); !st) return rest_->ResponseError(c, st.error());
  }
  auto result = service_->GetDependencies(ctx, uri.entity_type, uri.id);
  if (!result) return c.json_text(200, "null");
  c.json(200, nlohmann::json(*result));
}

}  // namespace tools::entities
