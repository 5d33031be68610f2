#pragma once
// The application page: the modules with a front end that the user may open, merged with the manager's
// application information for the user.

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/remote/service-client/client.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"

namespace gateway::internal::use_cases::app_use_cases {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual tools::platform::Result<nlohmann::ordered_json> GetInfo(const user_context::UserContext& ctx) = 0;
};

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<remote::remote_manager::Interface> manager,
                                      std::shared_ptr<repository::Interface> cache,
                                      std::shared_ptr<remote::service_client::Client> caller);

// Keeps the entries whose name is allowed: an entry that is not allowed takes the last entry's place
// and the list shrinks (A..E with A, C, E allowed gives A, E, C).
void keep_allowed(std::vector<models::Service>& list, const std::vector<std::string>& allowed);

}  // namespace gateway::internal::use_cases::app_use_cases
