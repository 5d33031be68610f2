#include "manager/backend/cmd/modules/themes.hpp"

#include <algorithm>

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/theme-repo/theme_repo.hpp"
#include "manager/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/theme/theme.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

namespace {

// The import is held to the manager's unpacking bounds, its inflated bytes (kept in memory) to the tighter
// of those and its own.
internal::use_cases::theme_use_case::Settings theme_settings(const Core& core) {
  internal::use_cases::theme_use_case::Settings s;
  const auto configured = UnzipLimits(core.cfg);
  s.unzip.max_entries = configured.max_entries;
  s.unzip.max_ratio = configured.max_ratio;
  s.unzip.max_entry_bytes = std::min(s.unzip.max_entry_bytes, configured.max_entry_bytes);
  s.unzip.max_total_bytes = std::min(s.unzip.max_total_bytes, configured.max_total_bytes);
  return s;
}

}  // namespace

Themes::Themes(Core& core, Storage& storage) {
  repo_ = internal::repository::theme_repo::NewRepo(core.extractor);
  use_case_ = internal::use_cases::theme_use_case::NewUseCase({.injector = core.injector,
                                                               .repo = repo_,
                                                               .tmp = storage.tmp_files,
                                                               .storage = storage.files,
                                                               .after_answer = core.after_answer,
                                                               .log_error = core.log.error_sink()},
                                                              theme_settings(core));
  handler_ = std::make_unique<ah::client_api::theme::Handler>(core.rest, use_case_);
}

Themes::~Themes() = default;

std::vector<ah::Route> Themes::routes() { return ah::bind(*handler_, ah::theme_routes()); }

}  // namespace manager::cmd::modules
