/*
 * Binds the page address from the query, asks the use case for its embed data and answers the
 * three fields under "info"; a failure of either step goes through ResponseError and ends the
 * request.
 */
#include "dashboard/backend/api/http/client-api/embed-video/embed_video.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::api::http::client_api::embed_video {

// The pointer is checked before it is dereferenced, so uc_ is never bound to a null object.
Handler::Handler(const internal::use_cases::embed_video_use_case::UseCase* uc,
                 std::shared_ptr<::tools::rest_service::Service> rest)
    : uc_(*::tools::di::NotNil(uc)), rest_(::tools::di::NotNil(std::move(rest))) {}

void Handler::Get(::tools::http::Context& c) const {
  RequestGet q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto info = uc_.Get(c.ctx(), q.url);
  if (!info) return rest_->ResponseError(c, info.error());
  c.json_ordered(200,
                 {{"info", {{"title", info->title}, {"thumbnail_url", info->thumbnail_url}, {"html", info->html}}}});
}

}  // namespace dashboard::api::http::client_api::embed_video
