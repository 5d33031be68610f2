#pragma once
// The embedded-video look-up: the first provider whose pattern recognises the page address answers with
// its title, thumbnail and player markup. Nothing is stored.

#include <memory>
#include <string>
#include <vector>

#include "dashboard/backend/internal/services/embed-video-service/provider/provider.hpp"

namespace dashboard::internal::services::embed_video_service {

using provider::EmbedVideoInfo;
using tools::platform::Ctx;
using tools::platform::Result;

class Service {
 public:
  explicit Service(const provider::Settings& settings);
  explicit Service(std::vector<std::unique_ptr<provider::EmbedLinkMatcher>> matchers);

  // No provider: a "not found" service error (404); a failed look-up: "bad request" (400) around it.
  Result<EmbedVideoInfo> Get(const Ctx& ctx, const std::string& url) const;
  Result<std::unique_ptr<provider::EmbedVideoLink>> GetEmbedLink(const std::string& url) const;

 private:
  std::vector<std::unique_ptr<provider::EmbedLinkMatcher>> matchers_;
};

}  // namespace dashboard::internal::services::embed_video_service
