#include "common/backend/tools/logging/user-logger/user_logger.hpp"

#include "common/backend/tools/logging/formatters/formatters.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::logging::user_logger {

void UserLogger::Log(const AuditAction& action, const std::vector<AuditParam>& params) const {
  nlohmann::json tags = nullptr;
  if (tags_) {
    auto it = tags_->find(action);
    if (it != tags_->end()) tags = it->second;
  }
  nlohmann::json ps = nullptr;
  if (!params.empty()) ps = params;
  entry_.with_fields({{"tags", tags}, {"name", action}, {"params", ps}}).log(Level::Audit, "");
}

Result<UserLogger> NewUserLogger(const std::string& service_name, uint64_t instance_id,
                                 const std::string& service_version, std::vector<std::shared_ptr<Hook>> hooks) {
  auto l = new_logger();
  l->set_level(Level::Audit);
  for (auto& h : hooks) l->add_hook(h);
  l->set_output(std::make_shared<DiscardWriter>());
  l->set_formatter(std::make_shared<formatters::WithDatetime>(std::make_shared<formatters::Audit>()));
  return UserLogger(l->with_fields({{"serviceName", service_name},
                                    {"serviceVersion", service_version},
                                    {"instanceID", std::to_string(instance_id)}}));
}

}  // namespace tools::logging::user_logger
