#pragma once
// The user context of a client request, as every client handler hands it to its use case: the request's
// context, with the request's audit logger when the chain left one, and the caller's access snapshot
// (helpers::MustGetUserAccessInfo: a request without it is aborted as that reader does).
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::api::http::helpers {

::tools::user_context::UserContext RequestUserContext(::tools::http::Context& c);

}  // namespace manager::api::http::helpers
