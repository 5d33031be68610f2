#include "gateway/api/api.hpp"

#include "common/backend/tools/swagger/swagger.hpp"
#include "gateway/docs/docs.hpp"

namespace gateway::api {

using tools::http::Context;

void RegisterHandlers(tools::http::Engine& e, const Handlers& h) {
  e.set_redirect_trailing_slash(false);
  e.use(v1::middleware::AccessLog(h.log));
  auto start = std::make_shared<v1::middleware::ExecutionTimeStart>();
  e.use([start](Context& c) { start->Handle(c); });
  auto rec = h.recovery;
  e.use([rec](Context& c) { rec->Recover(c); });
  // Profiling endpoints are not served: the pprof switch is accepted and changes nothing.

  auto end = h.timeEnd;
  auto d = h.discovery;
  auto stats = [end](Context& c) { end->Handle(c); };
  // Registry writes: from a trusted peer, with the module token (else anyone there could register a back URL
  // of its own under a service's name and receive that service's traffic).
  auto trusted = v1::middleware::TrustedOnly(h.trusted);
  auto token = v1::middleware::ModuleTokenOnly(h.module_token);
  e.POST("/proxy/gateway/api/v1/discovery", {trusted, token, [d](Context& c) { d->Register(c); }, stats});
  e.DELETE("/proxy/gateway/api/v1/discovery/:id", {trusted, token, [d](Context& c) { d->Deregister(c); }, stats});
  e.GET("/proxy/gateway/api/v1/discovery/:name", {[d](Context& c) { d->Discovery(c); }, stats});
  e.GET("/proxy/gateway/api/v1/discovery", {[d](Context& c) { d->List(c); }, stats});
  auto info = h.info;
  e.GET("/proxy/gateway/api/v1/data/page", [info](Context& c) { info->Info(c); });
  e.GET("/proxy/gateway/swagger/*any",
        tools::swagger::Page([] { return std::optional<std::string>(std::string(docs::SwaggerDoc())); }));
  auto proxy = h.proxy;
  // Forwarding never blocks (the answer is streamed from the upstream client's threads), so the proxy
  // runs on the I/O threads; only a name missing from the memory cache reads the database there.
  e.any("/proxy/:module_name/*rest", {[proxy](Context& c) { proxy->Proxy(c); }, stats}).run_inline();
  auto metrics = h.metrics;
  e.GET("/metrics", [metrics](Context& c) { c.data(200, "text/plain; version=0.0.4; charset=utf-8", metrics()); });
}

}  // namespace gateway::api
