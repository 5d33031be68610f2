#pragma once
// GET /api/v1/entity/:entity_type/:id/dependencies over an entity registry: one result per look-up bound to
// the entity type (a JSON array, not wrapped), or null for a type nothing is bound to.
//
//   tools::entities::Handler h(rest, registry, {.context = user_context_of, .may_read = read_check});
//   route GET "/entity/:entity_type/:id/dependencies" -> h.GetDependencies
//
// A service whose entities carry access rights gives `may_read`: it runs before any look-up, and its error
// (a ServiceError keeps its status) is the answer, so a caller learns nothing of what it may not read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/entities/service.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"

namespace tools::entities {

struct requestUri {
  std::string entity_type;
  std::uint64_t id = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("EntityType", &requestUri::entity_type, {.uri = "entity_type", .binding = "required"}),
                           field("Id", &requestUri::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// Whether the caller of ctx may read the asked entity; an error is answered as it stands.
using ReadCheck = std::function<tools::platform::Status(const tools::platform::Ctx&, const EntityType&, std::uint64_t)>;

struct HandlerOptions {
  // The context the check and the look-ups are given; empty: the request's own.
  std::function<tools::platform::Ctx(tools::http::Context&)> context;
  // Empty: every caller the route admits reads every entity's dependents.
  ReadCheck may_read;
};

class Handler {
 public:
  // Both pointers are required ("is nil!").
  Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<const Service> service,
          HandlerOptions options = {});
  void GetDependencies(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<const Service> service_;
  HandlerOptions options_;
};

}  // namespace tools::entities
