#pragma once
// datashaper's routes and middleware.
#include <memory>
#include <string>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "services/datashaper/internal/python-script/handler.hpp"

namespace services::datashaper::router {

// Access log and recovery on everything; GET /api/health-check; the script routes under /api/v1 behind
// the module-token check; GET /swagger/*any.
void RegisterHandlers(tools::http::Engine& engine, python_script::Handler& scripts, const std::string& module_token,
                      const std::string& version, std::shared_ptr<tools::logging::Logger> log);

}  // namespace services::datashaper::router
