#pragma once
// The four video services an element can embed: each recogniser holds its page-address pattern (RE2) and
// its own HTTP client; a recognised address asks the service's information endpoint (oEmbed, or the
// video-information API of Mail.Ru) for the title, the thumbnail and the player markup.
//
//   auto matchers = NewMatchers(settings);
//   for (auto& m : matchers) if (m->MatchUrl(url)) return m->GetLink(url)->GetInfo(ctx);

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace dashboard::internal::services::embed_video_service::provider {

using tools::platform::Ctx;
using tools::platform::Result;

inline constexpr const char* kCannotExtract = "cannot extract embed video info";

struct EmbedVideoInfo {
  std::string title;
  std::string thumbnail_url;
  std::string html;
  template <class V>
  void visit(V& v) {
    v("title", title);
    v("thumbnail_url", thumbnail_url);
    v("html", html);
  }
};

// The information endpoints' base addresses (the providers' public hosts unless set) and the look-up
// bounds: connecting, and the whole exchange with its redirects.
struct Settings {
  std::string mail_ru_api_url = "https://my.mail.ru";
  std::string rutube_api_url = "https://rutube.ru";
  std::string vimeo_api_url = "https://vimeo.com";
  std::string youtube_api_url = "https://www.youtube.com";
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds timeout{15'000};
};

class EmbedVideoLink {
 public:
  virtual ~EmbedVideoLink() = default;
  virtual Result<EmbedVideoInfo> GetInfo(const Ctx& ctx) const = 0;
};

class EmbedLinkMatcher {
 public:
  virtual ~EmbedLinkMatcher() = default;
  virtual bool MatchUrl(std::string_view url) const = 0;
  virtual std::unique_ptr<EmbedVideoLink> GetLink(std::string url) const = 0;
};

// Mail.Ru, Rutube, Vimeo, YouTube: the order in which addresses are tried.
std::vector<std::unique_ptr<EmbedLinkMatcher>> NewMatchers(const Settings& settings);
std::unique_ptr<EmbedLinkMatcher> NewMailRuMatcher(const Settings& settings);

}  // namespace dashboard::internal::services::embed_video_service::provider
