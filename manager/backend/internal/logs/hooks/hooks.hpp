#pragma once
// The manager's two log-copy hooks: system lines to "logkeeper.manager.system", audit records to
// "logkeeper.manager.users".

#include <memory>

#include "common/backend/tools/remote/logger/logs_producer.hpp"

namespace manager::internal::logs::hooks {

inline constexpr const char* kServiceWord = "manager";

std::shared_ptr<::tools::remote::logger::RabbitmqHook> NewRabbitmqHook(
    std::shared_ptr<::tools::remote::logger::LogsPublisher> p);
std::shared_ptr<::tools::remote::logger::RabbitmqUserHook> NewUserRabbitmqHook(
    std::shared_ptr<::tools::remote::logger::LogsPublisher> p);

}  // namespace manager::internal::logs::hooks
