/*
 * Recognises video page addresses by regular expression and fetches title, thumbnail and player
 * markup over HTTP. A matcher holds the pattern, the endpoint and a client; GetLink copies what
 * the request needs into a link object, and nothing is sent until GetInfo runs on it. Rutube,
 * Vimeo and YouTube share the oEmbed pair of classes, while Mail.Ru has its own pair, which builds
 * the markup itself. Links share their matcher's client through a shared_ptr, so a link may
 * outlive its matcher.
 */
#include "dashboard/backend/internal/services/embed-video-service/provider/provider.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http/message/url.hpp"

namespace dashboard::internal::services::embed_video_service::provider {

namespace {

namespace hc = tools::http_client;
using tools::http::message::path_escape;
using tools::http::message::query_escape;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;

// The page and embed host of Mail.Ru video.
constexpr const char* kMailRuHost = "https://my.mail.ru";

std::shared_ptr<hc::Client> client(const Settings& s, int max_redirects) {
  hc::ClientSettings cs;
  cs.timeout = s.timeout;
  cs.connect_timeout = s.connect_timeout;
  cs.max_redirects = max_redirects;
  return std::make_shared<hc::Client>(cs);
}

std::string base_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// oEmbed: GET <api><path>?url=<page>&format=json; the body's html decides, whatever the status.
class OEmbedLink final : public EmbedVideoLink {
 public:
  OEmbedLink(std::string url, std::string endpoint, std::string name, std::shared_ptr<hc::Client> c)
      : url_(std::move(url)), endpoint_(std::move(endpoint)), name_(std::move(name)), client_(std::move(c)) {}
  Result<EmbedVideoInfo> GetInfo(const Ctx& ctx) const override {
    auto info = extract(ctx);
    if (!info)
      return fail_wrap(info.error(), fmt::format("embed_video_provider {} GetInfo commonExtractInfo failed", name_));
    return info;
  }

 private:
  Result<EmbedVideoInfo> extract(const Ctx& ctx) const {
    // The page address can have its own "?", "=" and "&", so it is escaped to remain one value of
    // the url parameter.
    auto r = client_->get(ctx, endpoint_ + "?url=" + query_escape(url_) + "&format=json");
    if (!r) return fail(kCannotExtract);
    // With exceptions turned off, bad JSON gives a discarded value, which is_object below refuses
    // along with arrays and plain values.
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (!body.is_object()) return fail(kCannotExtract);
    EmbedVideoInfo info;
    // A missing or non-string member reads as an empty string, so title and thumbnail may be empty
    // in a successful answer; an empty html is what fails.
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    info.title = text("title");
    info.thumbnail_url = text("thumbnail_url");
    info.html = text("html");
    if (info.html.empty()) return fail(kCannotExtract);
    return info;
  }
  std::string url_, endpoint_, name_;
  std::shared_ptr<hc::Client> client_;
};

// Expects parts to hold three strings, since GetInfo reads indexes 0 to 2; MailRuMatcher supplies
// them from its three capture groups.
class MailRuLink final : public EmbedVideoLink {
 public:
  MailRuLink(std::vector<std::string> parts, std::string api, std::shared_ptr<hc::Client> c)
      : parts_(std::move(parts)), api_(std::move(api)), client_(std::move(c)) {}
  Result<EmbedVideoInfo> GetInfo(const Ctx& ctx) const override {
    // For a page ending in "/v/abc/video/clips/12.html" the parts are abc, clips and 12, and the
    // request goes to "/videos/v/abc/clips/12.json" under api_.
    auto r = client_->get(ctx, fmt::format("{}/videos/v/{}/{}/{}.json", api_, path_escape(parts_[0]),
                                           path_escape(parts_[1]), path_escape(parts_[2])));
    if (!r) return fail(kCannotExtract);
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    // contains comes first because operator[] on a non-const object would insert a null member for
    // a missing key.
    if (!body.is_object() || !body.contains("meta") || !body["meta"].is_object()) return fail(kCannotExtract);
    const auto& meta = body["meta"];
    auto text = [&](const char* key) {
      auto it = meta.find(key);
      return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string id = text("id");
    if (id.empty()) return fail(kCannotExtract);
    // The player address uses the fixed host and not api_, so changing mail_ru_api_url redirects
    // the look-up alone.
    return EmbedVideoInfo{
        .title = text("title"),
        .thumbnail_url = text("poster"),
        .html = fmt::format(R"(<iframe src="{}/video/embed/{}" width="100%" height="100%" frameborder="0" )"
                            R"(scrolling="no" webkitallowfullscreen mozallowfullscreen allowfullscreen></iframe>)",
                            kMailRuHost, path_escape(id))};
  }

 private:
  std::vector<std::string> parts_;
  std::string api_;
  std::shared_ptr<hc::Client> client_;
};

class MailRuMatcher final : public EmbedLinkMatcher {
 public:
  explicit MailRuMatcher(const Settings& s)
      : re_(R"(https://my\.mail\.ru/v/(\S+)/video/(\S+)/(\d+)\.html)"),
        api_(base_of(s.mail_ru_api_url)),
        client_(client(s, 5)) {}
  bool MatchUrl(std::string_view url) const override { return RE2::PartialMatch(url, re_); }
  std::unique_ptr<EmbedVideoLink> GetLink(std::string url) const override {
    std::string a, b, c;
    // Relies on MatchUrl having accepted the address; with one that does not match, the three
    // strings would stay empty.
    RE2::PartialMatch(url, re_, &a, &b, &c);
    return std::make_unique<MailRuLink>(std::vector<std::string>{a, b, c}, api_, client_);
  }

 private:
  RE2 re_;
  std::string api_;
  std::shared_ptr<hc::Client> client_;
};

class OEmbedMatcher final : public EmbedLinkMatcher {
 public:
  OEmbedMatcher(std::string pattern, std::string endpoint, std::string name, const Settings& s)
      : re_(pattern), endpoint_(std::move(endpoint)), name_(std::move(name)), client_(client(s, 10)) {}
  bool MatchUrl(std::string_view url) const override { return RE2::PartialMatch(url, re_); }
  std::unique_ptr<EmbedVideoLink> GetLink(std::string url) const override {
    return std::make_unique<OEmbedLink>(std::move(url), endpoint_, name_, client_);
  }

 private:
  RE2 re_;
  std::string endpoint_, name_;
  std::shared_ptr<hc::Client> client_;
};

}  // namespace

std::unique_ptr<EmbedLinkMatcher> NewMailRuMatcher(const Settings& settings) {
  return std::make_unique<MailRuMatcher>(settings);
}

std::vector<std::unique_ptr<EmbedLinkMatcher>> NewMatchers(const Settings& s) {
  std::vector<std::unique_ptr<EmbedLinkMatcher>> out;
  out.push_back(NewMailRuMatcher(s));
  out.push_back(std::make_unique<OEmbedMatcher>(R"(https?://rutube\.ru/video/([0-9a-f]{32}))",
                                                base_of(s.rutube_api_url) + "/api/oembed/", "rutubeEmbedLink", s));
  // The ^ ties this pattern to the start of the address; PartialMatch lets the unanchored ones
  // match further inside a string.
  out.push_back(std::make_unique<OEmbedMatcher>(R"(^https://vimeo\.com/(\d+))",
                                                base_of(s.vimeo_api_url) + "/api/oembed.json", "vimeoEmbedLink", s));
  out.push_back(std::make_unique<OEmbedMatcher>(R"(https?://(?:www\.)?(?:youtube\.com/watch\?v=|youtu\.be/)([\w-]*))",
                                                base_of(s.youtube_api_url) + "/oembed", "youTubeEmbedLink", s));
  return out;
}

}  // namespace dashboard::internal::services::embed_video_service::provider
