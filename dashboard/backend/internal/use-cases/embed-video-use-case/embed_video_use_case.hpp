/*
 * Passes a URL to the embedded-video service and returns the info it finds unchanged, while a
 * failure comes back wrapped in this step's own message.
 */
#pragma once
// The embedded-video look-up for the HTTP surface.

#include <string>

#include "dashboard/backend/internal/services/embed-video-service/embed_video_service.hpp"

namespace dashboard::internal::use_cases::embed_video_use_case {

using services::embed_video_service::EmbedVideoInfo;

class UseCase {
 public:
  explicit UseCase(const services::embed_video_service::Service& service) : service_(service) {}
  tools::platform::Result<EmbedVideoInfo> Get(const tools::platform::Ctx& ctx, const std::string& url) const {
    auto info = service_.Get(ctx, url);
    if (!info) return tools::platform::fail_wrap(info.error(), "embed_video_use_case useCase Get Get failed");
    return info;
  }

 private:
  // Held by reference and not owned, so the service must outlive this object.
  const services::embed_video_service::Service& service_;
};

}  // namespace dashboard::internal::use_cases::embed_video_use_case
