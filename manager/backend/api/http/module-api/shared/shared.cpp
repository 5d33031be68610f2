/*
 * Lets a calling module manage share links for a named owner. Path and body are turned into a
 * LinkKey (module, owner, space, source) and, for writes, a LinkRequest; the use case does the
 * work and answer() writes the resulting link. Create, Update and UpdateUrl run through write(),
 * which also loads the owner's snapshot, while the other routes need no such lookup. The module
 * name is taken from the request context, never from path or body. CheckAccess depends on a link
 * stored in that context before it runs.
 */
#include "manager/backend/api/http/module-api/shared/shared.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::module_api::shared {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace uc = ::manager::internal::use_cases::shared_use_case;
namespace helpers = ::manager::internal::helpers;

namespace {

// On creation the path names only the owner; space and source come from the body.
struct RequestCreateUri {
  std::uint64_t user_id = 0;
  static auto fields() {
    return std::make_tuple(
        rs::field("UserID", &RequestCreateUri::user_id, {.uri = "user_id", .binding = "required,gt=0"}));
  }
};

struct requestSourceUri {
  std::uint64_t id = 0;
  // Unlike the two ids, space has no rule and is signed, so 0 is accepted.
  std::int64_t space = 0;
  std::uint64_t user_id = 0;
  static auto fields() {
    return std::make_tuple(
        rs::field("ID", &requestSourceUri::id, {.uri = "id", .binding = "required,gt=0"}),
        rs::field("Space", &requestSourceUri::space, {.uri = "space"}),
        rs::field("UserID", &requestSourceUri::user_id, {.uri = "user_id", .binding = "required,gt=0"}));
  }
};

// The all-users route names no user.
struct requestSourceAllUri {
  std::uint64_t id = 0;
  std::int64_t space = 0;
  static auto fields() {
    return std::make_tuple(rs::field("ID", &requestSourceAllUri::id, {.uri = "id", .binding = "required,gt=0"}),
                           rs::field("Space", &requestSourceAllUri::space, {.uri = "space"}));
  }
};

// One body serves all three writes. Space and source_id are marked required throughout, but only
// Create uses them: for the other two the path decides which link is meant.
struct ShareRequest {
  std::int64_t space = 0;
  std::uint64_t source_id = 0;
  std::string shared_type;
  // Optional, so that a request without a password can be told from one that sends an empty one.
  std::optional<std::string> password;
  std::string time_limit_type;
  std::uint64_t time_limit_number = 0;
  std::vector<std::uint64_t> datasets;
  static auto fields() {
    return std::make_tuple(
        rs::field("Space", &ShareRequest::space, {.json = "space", .binding = "required"}),
        rs::field("SourceID", &ShareRequest::source_id, {.json = "source_id", .binding = "required"}),
        rs::field("SharedType", &ShareRequest::shared_type, {.json = "shared_type"}),
        rs::field("Password", &ShareRequest::password, {.json = "password", .mod = "trim"}),
        rs::field("TimeLimitType", &ShareRequest::time_limit_type, {.json = "time_limit_type"}),
        rs::field("TimeLimitNumber", &ShareRequest::time_limit_number,
                  {.json = "time_limit_number", .binding = "min=0"}),
        rs::field("Datasets", &ShareRequest::datasets, {.json = "datasets"}));
  }
};

// Filled by position, so the order here must follow the members of uc::LinkRequest. Space and
// source_id are left out because they belong to the key.
uc::LinkRequest link_request(const ShareRequest& b) {
  return {b.shared_type, b.password, b.time_limit_type, b.time_limit_number, b.datasets};
}

}  // namespace

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::manager::internal::services::access_control_service::Service> access,
                 std::shared_ptr<uc::Interface> use_case,
                 std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links)
    : rest_(::tools::di::NotNil(std::move(rest))),
      access_(::tools::di::NotNil(std::move(access))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      links_(::tools::di::NotNil(std::move(links))) {}

// The remaining time is worked out anew for each reply. A link without a stored snapshot is
// answered with an empty one.
void Handler::answer(::tools::http::Context& c, const ::manager::internal::models::Shared& s) const {
  nlohmann::ordered_json body =
      uc::ShareResponseOf(s, links_->GetRemainTime(s), s.UserAccessInfo.value_or(uc::UserAccessInfo{}));
  c.json_ordered(200, body);
}

// The key is completed in steps: owner from the path, space and source from path or body, then the
// module. The snapshot lookup needs both module and owner, so it has to come after them.
void Handler::write(::tools::http::Context& c, Write op) const {
  uc::LinkKey key;
  if (op == Write::Create) {
    RequestCreateUri uri;
    if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
    key.owner_id = uri.user_id;
  } else {
    requestSourceUri uri;
    if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
    // The module is left empty here and filled in below, once for all three operations.
    key = {"", uri.user_id, uri.space, uri.id};
  }
  ShareRequest body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // Has to wait until the body is bound, as these two values come from there.
  if (op == Write::Create) {
    key.space = body.space;
    key.source_id = body.source_id;
  }
  key.module = helpers::MustGetModuleName(c);
  // Looks up the owner's rights in the calling module, anew on each write, and hands them to the
  // use case along with the key.
  auto snapshot = access_->GetUserAccessInfo(c.ctx(), key.module, key.owner_id);
  // The lookup can fail without giving an error, so there is a text to fall back on.
  if (!snapshot.ok()) {
    return rest_->ResponseError(
        c, snapshot.error ? *snapshot.error : ::tools::platform::Error("user access info not found"));
  }
  ::tools::platform::Result<::manager::internal::models::Shared> r;
  // There is no default, so a new Write value needs its own case; without one, r would keep its
  // initial value and be answered as the result.
  switch (op) {
    case Write::Create: r = uc_->Create(c.ctx(), key, link_request(body), *snapshot.info); break;
    case Write::Edit: r = uc_->Edit(c.ctx(), key, link_request(body), *snapshot.info); break;
    case Write::Renew: r = uc_->UpdateUrl(c.ctx(), key, link_request(body), *snapshot.info); break;
  }
  if (!r) return rest_->ResponseError(c, r.error());
  answer(c, *r);
}

void Handler::Create(::tools::http::Context& c) const { write(c, Write::Create); }
void Handler::Update(::tools::http::Context& c) const { write(c, Write::Edit); }
void Handler::UpdateUrl(::tools::http::Context& c) const { write(c, Write::Renew); }

// Loads no snapshot for the owner: answer() shows the one that came with the link.
void Handler::Get(::tools::http::Context& c) const {
  requestSourceUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Get(c.ctx(), {helpers::MustGetModuleName(c), uri.user_id, uri.space, uri.id});
  if (!r) return rest_->ResponseError(c, r.error());
  answer(c, *r);
}

void Handler::Delete(::tools::http::Context& c) const {
  requestSourceUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // The key holds the owner, so this is limited to one user's link; success is a bare 200 without
  // a JSON body.
  if (auto st = uc_->Delete(c.ctx(), {helpers::MustGetModuleName(c), uri.user_id, uri.space, uri.id}); !st) {
    return rest_->ResponseError(c, st.error());
  }
  c.status(200);
}

void Handler::DeleteSource(::tools::http::Context& c) const {
  requestSourceAllUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // Takes no owner, but stays within the calling module, space and source.
  if (auto st = uc_->DeleteSourceAllUsers(c.ctx(), helpers::MustGetModuleName(c), uri.space, uri.id); !st) {
    return rest_->ResponseError(c, st.error());
  }
  c.status(200);
}

void Handler::CheckAccess(::tools::http::Context& c) const {
  // Null when no link was put into the context, which is answered as 404.
  const auto* link = c.get_as<::manager::internal::models::Shared>(helpers::kSharedInfoKey);
  if (!link) return rest_->ResponseError(c, se::ServiceError(se::kNotFound, "", "not found", 404).error());
  // The snapshot the share backend narrowed to what the owner holds now.
  auto snapshot = helpers::TryGetUserAccessInfo(c);
  // The rights come from the context, not from the link's own stored snapshot as in answer(); if
  // there are none, an empty snapshot is shown.
  nlohmann::ordered_json row =
      uc::ShareResponseOf(*link, links_->GetRemainTime(*link), snapshot ? *snapshot : uc::UserAccessInfo{});
  // The link is wrapped in "row" here, whereas answer() writes it as the whole body.
  c.json_ordered(200, {{"row", row}});
}

}  // namespace manager::api::http::module_api::shared
