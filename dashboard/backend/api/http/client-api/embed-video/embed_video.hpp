/*
 * Declares the query and the handler of the video look-up; the handler borrows its use case and
 * shares the REST service.
 */
#pragma once
// GET /api/v1/embed-video/get?url=<page address>: {"info": {title, thumbnail_url, html}}.

#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/embed-video-use-case/embed_video_use_case.hpp"

namespace dashboard::api::http::client_api::embed_video {

using ::tools::rest_service::field;

// Only presence is required here; whether a provider recognises the address is decided further
// down, and an unknown one answers 404.
struct RequestGet {
  std::string url;
  static auto fields() {
    return std::make_tuple(field("Url", &RequestGet::url, {.form = "url", .binding = "required"}));
  }
};

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(const internal::use_cases::embed_video_use_case::UseCase* uc,
          std::shared_ptr<::tools::rest_service::Service> rest);
  void Get(::tools::http::Context& c) const;

 private:
  // Not owned: the use case has to outlive the handler, as the test fixture ensures by declaring
  // uc before handler.
  const internal::use_cases::embed_video_use_case::UseCase& uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
};

}  // namespace dashboard::api::http::client_api::embed_video
