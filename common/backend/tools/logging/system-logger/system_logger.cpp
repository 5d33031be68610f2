#include "common/backend/tools/logging/system-logger/system_logger.hpp"

#include "common/backend/tools/logging/formatters/formatters.hpp"
#include "common/backend/tools/logging/json_formatter.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::logging::system_logger {

std::shared_ptr<Formatter> NewSystemFormatter(Form form) {
  std::shared_ptr<Formatter> inner;
  if (form == Form::JSON) {
    auto j = std::make_shared<JSONFormatter>();
    j->disable_timestamp = true;
    j->field_map = {"time", "logLevel", "message"};
    inner = j;
  } else {
    auto t = std::make_shared<TextFormatter>();
    t->timestamp_format = "%Y-%m-%d %H:%M:%S";
    t->field_map = {"time", "logLevel", "message"};
    inner = t;
  }
  return std::make_shared<formatters::WithTraceId>(std::make_shared<formatters::WithDatetime>(inner));
}

std::shared_ptr<SystemLogger> NewSystemLogger(const std::string& service_name, uint64_t instance_id,
                                              const std::string& service_version,
                                              std::vector<std::shared_ptr<Hook>> hooks, Form form) {
  auto l = new_logger();
  l->set_level(Level::Info);
  for (auto& h : hooks) l->add_hook(h);
  l->set_output(std::make_shared<DiscardWriter>());
  l->set_formatter(NewSystemFormatter(form));
  return std::make_shared<SystemLogger>(l->with_fields({{"serviceName", service_name},
                                                        {"serviceVersion", service_version},
                                                        {"instanceID", std::to_string(instance_id)}}));
}

}  // namespace tools::logging::system_logger
