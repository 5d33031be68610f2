/*
 * Binds the manager's service word to the shared log-copy hooks, one for system lines and one for
 * audit records; both take over the given publisher pointer and pass it on with that word.
 */
#include "manager/backend/internal/logs/hooks/hooks.hpp"

namespace manager::internal::logs::hooks {

std::shared_ptr<tools::remote::logger::RabbitmqHook> NewRabbitmqHook(
    std::shared_ptr<tools::remote::logger::LogsPublisher> p) {
  return std::make_shared<tools::remote::logger::RabbitmqHook>(std::move(p), kServiceWord,
                                                               "logs RabbitmqHook Fire Publish failed");
}

std::shared_ptr<tools::remote::logger::RabbitmqUserHook> NewUserRabbitmqHook(
    std::shared_ptr<tools::remote::logger::LogsPublisher> p) {
  return std::make_shared<tools::remote::logger::RabbitmqUserHook>(std::move(p), kServiceWord);
}

}  // namespace manager::internal::logs::hooks
