/*
 * Builds a user context purely from values already on the request, with no lookup of its own.
 */
#include "manager/backend/api/http/helpers/request_user_context.hpp"

#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::helpers {

namespace uc = ::tools::user_context;

uc::UserContext RequestUserContext(::tools::http::Context& c) {
  ::tools::platform::Ctx ctx = c.ctx();
  // Without a stored logger the request's context is used unchanged. The logger has to be added
  // before New, which receives the finished ctx.
  if (const auto* logger = c.get_as<::tools::logging::user_logger::UserLogger>(middleware::kUserLoggerKey))
    ctx = uc::WithUserLogger(ctx, *logger);
  return uc::UserContext::New(ctx, {uc::WithUserInfo(::manager::internal::helpers::MustGetUserAccessInfo(c))});
}

}  // namespace manager::api::http::helpers
