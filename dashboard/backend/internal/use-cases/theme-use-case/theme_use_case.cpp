/*
 * Manages themes (name, description, CSS, JS and a list of pallets) and moves them in and out as
 * packages. Changes pass the role test, go to the repository and end in audit, which queues the
 * records on the executor; reads go straight to the repository. Download turns a stored theme into
 * package fields, and Upload goes the other way, checking a zip file and passing its contents to
 * Create, so an uploaded theme is saved and recorded just like one typed in.
 */
#include "dashboard/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::use_cases::theme_use_case {

namespace {

namespace se = ::tools::server_errors;
namespace rm = services::role_model_service;
using ::tools::platform::Error;
using ::tools::user_context::UserLogger;

Error not_enough_rights() {
  return se::ServiceError(se::kForbidden, "Forbidden", "not enough role rights", 403).error();
}

// Only the texts come from the request, in their order; both ids are left at 0. An empty list
// gives an empty vector and not an absent one, so the repository can tell "no pallets" from "not
// loaded".
std::vector<models::Pallet> pallets_of(const std::vector<std::string>& texts) {
  std::vector<models::Pallet> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(models::Pallet{.id = 0, .theme_id = 0, .name = t});
  return out;
}

// Keeps no state between calls apart from the shared dependencies in d_.
class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.themes);
    ::tools::di::NotNil(d_.service);
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.background);
    ::tools::di::NotNil(d_.log);
  }

  Result<models::Theme> Create(const UserContext& ctx, const RequestCreate& r) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    models::Theme t;
    t.name = r.Name;
    t.description = r.Description;
    t.css = r.Css;
    t.js = r.Js;
    t.pallets = pallets_of(r.Pallets);
    // Without user info the owner keeps the model's default.
    if (const auto* u = ctx.CurrentUserInfo()) t.owner_id = u->user_id;
    // A failure returns from here, so a theme that was not saved leaves no audit record.
    KV_CHECK_WRAP(d_.themes->Create(ctx, t), "theme_use_case useCase Create Create failed");
    audit(ctx, "ThemeCreate", {{t.id, t.name}});
    return t;
  }

  Result<models::Theme> Update(const UserContext& ctx, std::uint64_t id, const RequestCreate& r) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    // Starting from the stored theme keeps its id and the fields the request does not carry, such
    // as the owner, and an unknown id fails before a transaction is opened.
    auto t = KV_TRY_WRAP(d_.themes->Get(ctx, id), "theme_use_case useCase Update Get failed");
    t.name = r.Name;
    t.description = r.Description;
    t.css = r.Css;
    t.js = r.Js;
    t.pallets = pallets_of(r.Pallets);
    // The update runs under a context rebuilt on tx, so that it takes part in the transaction
    // while still linked to the caller's user context.
    auto st = d_.injector->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> Status {
      return d_.themes->Update(UserContext::New(tx, {::tools::user_context::WithParent(ctx)}), t);
    });
    if (!st) return std::unexpected(st.error().wrap("theme_use_case useCase Update Transaction failed"));
    // Reached only after the transaction succeeded, so a rolled back edit is not recorded.
    audit(ctx, "ThemeEdit", {{t.id, t.name}});
    return t;
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    // The records are made from the themes the repository answers as deleted, not from the ids
    // asked for: if it answers two of three ids, two records go out, and with none audit queues
    // nothing.
    auto deleted = KV_TRY_WRAP(d_.themes->Delete(ctx, ids), "theme_use_case useCase Delete Delete failed");
    std::vector<std::pair<std::uint64_t, std::string>> named;
    for (const auto& t : deleted) named.emplace_back(t.id, t.name);
    audit(ctx, "ThemeDelete", std::move(named));
    return {};
  }

  Result<models::Theme> Get(const UserContext& ctx, std::uint64_t id) override {
    return KV_TRY_WRAP(d_.themes->Get(ctx, id), "theme_use_case useCase Get Get failed");
  }

  Result<ListResponse> List(const UserContext& ctx, const repository::db::ThemeListParams& p) override {
    ListResponse out;
    out.Themes = KV_TRY_WRAP(d_.themes->List(ctx, p), "theme_use_case useCase List List failed");
    out.Total = KV_TRY_WRAP(d_.themes->Count(ctx, p), "theme_use_case useCase List Count failed");
    // A list without owners is still useful, so this failure is logged and the map emptied, which
    // keeps a partly filled one out of the answer. A failed List or Count, in contrast, fails the
    // call.
    if (auto st = d_.service->LoadOwners(ctx, out.Owners, out.Themes); !st) {
      d_.log->errorf("theme_use_case useCase List LoadOwners failed: {}", st.error().what());
      out.Owners.clear();
    }
    return out;
  }

  // Copies the theme into the shape of a package; ids and the owner are left out, since they mean
  // nothing where the package is uploaded again.
  Result<ResponseBody> Download(const UserContext& ctx, std::uint64_t id) override {
    auto t = KV_TRY_WRAP(d_.themes->Get(ctx, id), "theme_use_case useCase Download Get failed");
    ResponseBody out;
    out.Main.name = t.name;
    out.Main.description = t.description;
    // The pallets are optional in the model; when absent, the package gets an empty list.
    if (t.pallets)
      for (const auto& p : *t.pallets) out.Main.pallets.push_back(p.name);
    out.Css = t.css;
    out.Js = t.js;
    return out;
  }

  Result<models::Theme> Upload(const UserContext& ctx, const RequestUpload& r) override {
    // Only the first FileSize bytes are taken as the zip file: with 10 bytes in File and a
    // FileSize of 6, the last 4 are dropped. substr stops at the end of the text, so a larger
    // FileSize takes what is there.
    auto package = KV_TRY_WRAP(d_.service->ValidateZipFile(ctx, r.File.substr(0, static_cast<std::size_t>(r.FileSize))),
                               "theme_use_case useCase Upload ValidateZipFile failed");
    // Create does the role test, the saving and the "ThemeCreate" record, so a change to those
    // rules there also holds for uploads.
    return Create(ctx, RequestCreate{.Name = package.Main.name,
                                     .Description = package.Main.description,
                                     .Css = package.Css,
                                     .Js = package.Js,
                                     .Pallets = package.Main.pallets});
  }

 private:
  bool allowed(const UserContext& ctx) const {
    return d_.role_model->HasRoleAccess(ctx.CurrentUserInfo(), rm::kThemes);
  }

  // The records go out after the answer, from what is taken here.
  void audit(const UserContext& ctx, std::string action, std::vector<std::pair<std::uint64_t, std::string>> themes) {
    // Only a pointer into the context, so the task below captures a copy of the logger itself; the
    // context may be gone when the task runs.
    const UserLogger* logger = ctx.TryGetUserLogger();
    if (!logger || themes.empty()) return;
    bool queued = d_.background->try_submit([logger = *logger, action = std::move(action), themes = std::move(themes)] {
      // One record for each theme, with the id as text: a theme 5 named "Dark" gives id "5" and
      // name "Dark".
      for (const auto& [id, name] : themes) logger.Log(action, {{"id", std::to_string(id)}, {"name", name}});
    });
    if (!queued) d_.log->errorf("theme_use_case useCase audit {}: the background queue refused the record", action);
  }

  Deps d_;
};

}  // namespace

// The dependency checks run in the constructor, so a null one is met here and not at the first
// request.
std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::theme_use_case
