/*
 * Answers a page address with video details by trying the matchers in list order; the first that
 * matches builds a link object, whose GetInfo does the look-up. GetEmbedLink stops at picking the
 * provider, while Get goes on to run the look-up and sets the status of its failure.
 */
#include "dashboard/backend/internal/services/embed-video-service/embed_video_service.hpp"

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::services::embed_video_service {

namespace se = tools::server_errors;
using tools::platform::fail;

Service::Service(const provider::Settings& settings) : matchers_(provider::NewMatchers(settings)) {}
Service::Service(std::vector<std::unique_ptr<provider::EmbedLinkMatcher>> matchers) : matchers_(std::move(matchers)) {}

Result<std::unique_ptr<provider::EmbedVideoLink>> Service::GetEmbedLink(const std::string& url) const {
  for (const auto& m : matchers_) {
    // Later matchers are not tried once one matches, even if its look-up then fails.
    if (m->MatchUrl(url)) return m->GetLink(url);
  }
  return fail(se::ServiceError(se::kNotFound, "", "", 404).error());
}

Result<EmbedVideoInfo> Service::Get(const Ctx& ctx, const std::string& url) const {
  auto link = GetEmbedLink(url);
  if (!link) return tools::platform::fail_wrap(link.error(), "embed_video_service service Get GetEmbedLink failed");
  auto info = (*link)->GetInfo(ctx);
  if (!info) return fail(se::ServiceError(se::kBadRequest, "Bad request", "", 400).with_source(info.error()).error());
  return info;
}

}  // namespace dashboard::internal::services::embed_video_service
