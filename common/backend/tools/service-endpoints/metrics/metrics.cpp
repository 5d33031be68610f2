/*
 * Answers a metrics request with the processor and memory figures of the stats service. If reading
 * them fails, the rest service writes the error answer instead.
 */
#include "common/backend/tools/service-endpoints/metrics/metrics.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::service_endpoints::metrics {

namespace {

class handler final : public Handler {
 public:
  // The stats service is only borrowed and must outlive the handler; the rest service is shared.
  handler(::tools::metrics_service::Service* s, std::shared_ptr<::tools::rest_service::Service> r)
      : stats_(s), rest_(std::move(r)) {}

  void Metrics(::tools::http::Context& c) override {
    auto st = stats_->DoStats();
    // Returning here keeps a failed reading from also writing the 200 answer.
    if (st.error) return rest_->ResponseError(c, *st.error);
    nlohmann::ordered_json j;
    j["cpu"] = st.cpu;
    j["memory"] = st.memory;
    c.json_ordered(200, j);
  }

 private:
  ::tools::metrics_service::Service* stats_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
};

}  // namespace

std::unique_ptr<Handler> NewHandler(::tools::metrics_service::Service* stats,
                                    std::shared_ptr<::tools::rest_service::Service> rest) {
  return std::make_unique<handler>(::tools::di::NotNil(stats), ::tools::di::NotNil(std::move(rest)));
}

}  // namespace tools::service_endpoints::metrics
