#include "common/backend/tools/logging/formatters/formatters.hpp"

#include "common/backend/tools/logging/json_formatter.hpp"
#include "common/backend/tools/logging/trace_context.hpp"

namespace tools::logging::formatters {

Result<std::string> Audit::format(const Entry& e) {
  nlohmann::json obj = nlohmann::json::object();
  for (auto& [k, v] : e.data) obj[k] = v;
  auto s = marshal_json(obj);
  if (!s) return tools::platform::fail(Error(fmt::format("failed to marshal fields to JSON, {}", s.error().what())));
  s->push_back('\n');
  return s;
}

void WithDatetime::decorate(Entry& e) {
  if (e.data.count("Datetime")) {
    inner_->decorate(e);
    return;
  }
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  e.data["Datetime"] = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  inner_->decorate(e);
}
Result<std::string> WithDatetime::format(const Entry& e) {
  Entry copy = e;
  decorate(copy);
  return inner_->format(copy);
}

void WithTraceId::decorate(Entry& e) {
  if (e.ctx) e.data["traceId"] = trace_id_of(*e.ctx);
  inner_->decorate(e);
}
Result<std::string> WithTraceId::format(const Entry& e) {
  Entry copy = e;
  decorate(copy);
  return inner_->format(copy);
}

}  // namespace tools::logging::formatters
