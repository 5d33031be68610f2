#pragma once
// The gateway's application log: text lines to standard error and appended to the log file; the broker
// copy is added at `run` by AddBrokerHook.

#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "gateway/config/config.hpp"

namespace gateway::internal::logs {

inline constexpr const char* kServiceWord = "gateway";

// Level from lvl, standard error, and the file at path (its folder made with 0775, the file with 0666
// when missing). A folder or file that cannot be made stops the process; one that cannot be opened
// keeps standard error only.
std::shared_ptr<tools::logging::Logger> Initialize(const config::LogConfig& cfg);

// Every line of every level also published under "logkeeper.gateway.system".
std::shared_ptr<tools::logging::Hook> NewRabbitmqHook(std::shared_ptr<tools::remote::logger::LogsPublisher> pub);

}  // namespace gateway::internal::logs
