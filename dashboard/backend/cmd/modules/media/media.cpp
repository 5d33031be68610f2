/*
 * Builds the embedded-video and map-tile parts of the dashboard from the configuration and
 * publishes one route for each. For video, a service with the providers' addresses and timeouts is
 * wrapped by a use case, which the handler calls; tiles go through a single proxy handler. New
 * must succeed before handlers can be called, since the routes point into the objects it made.
 */
#include "dashboard/backend/cmd/modules/media/media.hpp"

#include "dashboard/backend/api/http/client-api/embed-video/embed_video.hpp"
#include "dashboard/backend/api/http/client-api/tiles/tiles.hpp"
#include "dashboard/backend/internal/services/embed-video-service/embed_video_service.hpp"
#include "dashboard/backend/internal/use-cases/embed-video-use-case/embed_video_use_case.hpp"

namespace dashboard::cmd::modules {

::tools::platform::Result<std::unique_ptr<Media>> Media::New(Core& core) {
  const auto& cfg = core.cfg;
  std::unique_ptr<Media> m(new Media());
  m->embed_video_ = std::make_unique<internal::services::embed_video_service::Service>(
      internal::services::embed_video_service::provider::Settings{
          .mail_ru_api_url = cfg.embed_video.mail_ru_api_url,
          .rutube_api_url = cfg.embed_video.rutube_api_url,
          .vimeo_api_url = cfg.embed_video.vimeo_api_url,
          .youtube_api_url = cfg.embed_video.youtube_api_url,
          .connect_timeout = std::chrono::milliseconds(cfg.embed_video.connect_timeout_ms),
          .timeout = std::chrono::milliseconds(cfg.embed_video.timeout_ms)});
  m->embed_video_uc_ = std::make_unique<internal::use_cases::embed_video_use_case::UseCase>(*m->embed_video_);
  m->embed_video_handler_ =
      std::make_unique<api::http::client_api::embed_video::Handler>(m->embed_video_uc_.get(), core.rest);
  auto tiles = api::http::client_api::tiles::Handler::New(
      {.base_url = cfg.maps.tile_server_base_url,
       .skip_insecure = cfg.maps.tile_server_skip_insecure,
       .url_postfix = cfg.maps.tile_server_url_postfix,
       .connect_timeout = std::chrono::milliseconds(cfg.maps.tile_server_connect_timeout_ms),
       .idle_timeout = std::chrono::milliseconds(cfg.maps.tile_server_idle_timeout_ms),
       .max_idle_connections = static_cast<std::size_t>(cfg.maps.tile_server_max_idle_connections)},
      core.log);
  // Of the steps here only the tile handler reports an error. On one, the half-built module is
  // destroyed and the caller gets the error instead.
  if (!tiles) return std::unexpected(tiles.error());
  m->tiles_ = std::move(*tiles);
  return m;
}

Media::~Media() = default;

// The lambdas keep raw pointers to handlers this module owns, so the module must outlive the
// routes. The keys have to match the names the router looks up.
void Media::handlers(api::http::Handlers& out) {
  out["embed-video Get"] = [h = embed_video_handler_.get()](::tools::http::Context& c) { h->Get(c); };
  out["tiles TileServerProxy"] = [h = tiles_.get()](::tools::http::Context& c) { h->TileServerProxy(c); };
}

}  // namespace dashboard::cmd::modules
