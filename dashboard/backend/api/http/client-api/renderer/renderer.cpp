/*
 * Passes a JSON document from one request to a later one. The POST side stores the text under a
 * fresh random key and answers that key; the GET side takes the text out of the store by key and
 * writes it back. The handler keeps no payload itself, so the lifetime and the bounds belong to
 * the repository it shares.
 */
#include "dashboard/backend/api/http/client-api/renderer/renderer.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::api::http::client_api::renderer {

namespace se = ::tools::server_errors;

::tools::platform::Error StoreFull() {
  return se::ServiceError("service unavailable", "Service Unavailable", "too many export payloads are waiting", 503)
      .error();
}

Handler::Handler(std::shared_ptr<internal::repository::RendererRepo> payloads,
                 std::shared_ptr<::tools::rest_service::Service> rest)
    : payloads_(::tools::di::NotNil(std::move(payloads))), rest_(::tools::di::NotNil(std::move(rest))) {}

void Handler::GetPayload(::tools::http::Context& c) const {
  auto payload = payloads_->TakePayload(std::string(c.param("key")));
  if (!payload) return rest_->ResponseError(c, se::NotFound(""));
  // Stored as received; written compactly (an empty value is null).
  auto doc = nlohmann::json::parse(*payload, nullptr, false);
  // An empty string is what CreateUuid saves for a null or absent payload, so it goes out as null,
  // and so does text that does not parse.
  c.json_text(200, payload->empty() || doc.is_discarded() ? std::string("null") : doc.dump());
}

void Handler::CreateUuid(::tools::http::Context& c) const {
  RequestCreateUuid req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  const std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
  if (auto st = payloads_->SavePayload(key, req.payload.is_null() ? std::string() : req.payload.dump()); !st) {
    // Compared by text, as a string_view, so contents count and not pointers. Other save errors
    // pass through unchanged.
    if (st.error().what() == std::string_view(internal::repository::RendererRepo::kFull))
      return rest_->ResponseError(c, StoreFull());
    return rest_->ResponseError(c, st.error());
  }
  c.json_ordered(200, {{"id", 0}, {"uuid", key}});
}

}  // namespace dashboard::api::http::client_api::renderer
