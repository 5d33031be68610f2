// The export service's headers first: they name the toolkit's namespace unqualified.
#include "dashboard/backend/internal/services/export-service/data_export.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"
#include "dashboard/backend/internal/services/export-service/image_export.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::internal::use_cases::project_use_case {

namespace {

namespace ar = services::access_rights_service;
namespace rm = services::role_model_service;
namespace es = services::export_service;
namespace mc = ::tools::remote::manager_client;
namespace se = ::tools::server_errors;
using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::Status;

// Cloud storage namespace passed with each upload made here.
constexpr const char* kNamespace = "exported_data";
// The error of an export the service's stop kept from starting.
constexpr const char* kNotRun = "the export did not run: the service stopped";

// The comparison is exact, so "CSV" is refused. Only element exports ask this; layer and image
// exports have their own rules.
bool writable_format(const std::string& f) { return f == "csv" || f == "json" || f == "xml" || f == "xlsx"; }

// "scheme://host[:port]" in lower case, the scheme's default port left out; empty for anything that is
// not an absolute http(s) address with a host.
std::string origin_of(std::string_view address) {
  // parse_uri needs a scheme, so a relative path fails here and yields the empty string. Path,
  // query and fragment are parsed but never reach the result: two pages of one site give the same
  // origin.
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return "";
  std::string scheme(parsed->scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "http" && scheme != "https") return "";
  // User info would vanish from the result and make such an address equal to a plain one, so its
  // presence gives the empty string instead.
  if (parsed->encoded_host().empty() || parsed->has_userinfo()) return "";
  std::string host(parsed->encoded_host());
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(host, host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::string port(parsed->port());
  // Lets a written default port compare equal to an omitted one: https with host "Board" and port
  // 443 ends as https and "board" alone. Port 443 under http, or 8080 under either scheme, stays.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// One answer for both refusals: an address without a usable origin and an origin that is not on
// the list. The detail is given twice, as JSON in Errors and as a typed entry in ValidationErrors;
// keep the two in step.
se::ServiceError page_refused() {
  se::ServiceError e(se::kValidationError, "Validation request error", "validation error", 400);
  e.Errors = nlohmann::json::object({{"url", {{"key", "origin"}, {"condition", ""}}}});
  e.ValidationErrors["url"] = se::ValidationErrorField{"url", "origin", ""};
  return e;
}

// Names only the absent sizes: with a width of 800 and nothing else, the error lists image_height
// and dpi. A size that is present but 0 does not count as missing.
se::ServiceError pdf_size_missing(const ExportToImageRequest& r) {
  se::ServiceError e(se::kValidationError, "Validation request error", "validation error", 400);
  e.Errors = nlohmann::json::object();
  // Adds an entry under the same key to both error forms, or nothing when the value is present.
  auto need = [&](const char* field, const std::optional<std::int64_t>& v) {
    if (v) return;
    e.Errors[field] = {{"key", "required"}, {"condition", ""}};
    e.ValidationErrors[field] = se::ValidationErrorField{field, "required", ""};
  };
  need("image_width", r.Width);
  need("image_height", r.Height);
  need("dpi", r.Dpi);
  return e;
}

// Gives 0 when the context has no current user or the user has no id, so callers need no null
// check.
std::uint64_t caller_id(const UserContext& ctx) {
  const auto* me = ctx.CurrentUserInfo();
  return me && me->user_id ? *me->user_id : 0;
}

// Runs exports in the background. The public methods check the request and queue a task, and
// success from them means only that it was queued; the result or failure of the export goes out
// later as a notification. The private methods build the file, upload it and publish. Two pools do
// the work: tasks_ runs whole exports, parts_ fetches the tables of layer exports.
class projectExports final : public Exports {
 public:
  // Only the pointers are moved out of d, so d.settings is still readable further down. The export
  // queue rejects when full, which start turns into an error for the caller, while the parts queue
  // blocks the submitting export instead. A front_url that is no origin leaves front_origin_ empty
  // without an error.
  explicit projectExports(ExportDependencies d)
      : roles_(::tools::di::NotNil(std::move(d.roles))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        project_repo_(::tools::di::NotNil(std::move(d.project_repo))),
        manager_(::tools::di::NotNil(std::move(d.manager))),
        writers_(::tools::di::NotNil(d.writers)),
        data_(::tools::di::NotNil(d.data)),
        images_(::tools::di::NotNil(d.images)),
        storage_(::tools::di::NotNil(std::move(d.storage))),
        notifications_(::tools::di::NotNil(std::move(d.notifications))),
        log_(::tools::di::NotNil(std::move(d.log))),
        front_origin_(origin_of(d.settings.front_url)),
        tasks_(pool("project-export", d.settings.workers, d.settings.queue,
                    ::tools::platform::Executor::Overflow::reject)),
        parts_(pool("export-parts", d.settings.workers, 1024, ::tools::platform::Executor::Overflow::block)) {
    // The configured origins go through the same normalisation as the requested addresses, so a
    // plain string comparison is enough later. One bad entry fails the construction.
    for (const auto& o : d.settings.allowed_origins) {
      auto normal = origin_of(o);
      if (normal.empty()) throw std::invalid_argument("project_use_case NewProjectExports: " + o + " is not an origin");
      origins_.push_back(std::move(normal));
    }
  }
  // Covers an owner that never called Stop. After an earlier Stop this call finds stopping_ set
  // and does not log again.
  ~projectExports() override { Stop(Ctx()); }

  // Works in stages: refuse new exports, wait for the running ones within the budget, cancel what
  // is left, then drain both pools. The lock is released before the drain because each task takes
  // m_ at its start and end, and holding it would deadlock.
  void Stop(const Ctx& budget) override {
    {
      std::unique_lock l(m_);
      if (!stopping_) {
        stopping_ = true;
        log_->infof("project_use_case exports stopping: {} running, {} queued", running_, tasks_.stats().queued);
      }
      // Waits in slices of at most one second so that the budget is looked at again even when no
      // export finishes. The wait releases m_ meanwhile, which lets finishing tasks lower
      // running_.
      while (running_ > 0 && !budget.done()) {
        (void)budget.wait_for(l, idle_, std::chrono::seconds(1), [&] { return running_ == 0; });
      }
    }
    // Past the budget: what still runs ends with its context; the queued tasks then only publish their
    // failure.
    cancel_.request_stop();
    // tasks_ goes first: a layer export in it may still hand work to parts_ and wait for it.
    // Stopping parts_ earlier could cost such an export its sheets.
    tasks_.stop(::tools::platform::Executor::StopMode::drain);
    parts_.stop(::tools::platform::Executor::StopMode::drain);
  }

  Status ExportElementDataAsync(const UserContext& ctx, std::uint64_t project_id, const std::string& export_to,
                                const std::string& filename, mc::DatasetDataRequest req) override {
    // Rights come before the format, so a caller without access learns nothing about the rest of
    // the request.
    KV_CHECK(check(ctx, project_id, "ExportElementDataAsync", "not enough access rights"));
    if (!writable_format(export_to)) return fail(se::BadRequest("unsupported type"));
    // The task runs after this method has returned, so both callbacks hold their own copies of the
    // context and strings. The first is mutable because it moves req on into the export.
    return start(
        [this, ctx, export_to, filename, req = std::move(req)](std::stop_token cancel) mutable {
          exportElementData(cancellable(ctx, std::move(cancel)), export_to, filename, std::move(req));
        },
        [this, ctx, filename] {
          // The empty storage path together with the error text marks an export that produced no
          // file.
          publishWidget(ctx, caller_id(ctx), "", filename, ParseExportName(filename), kNotRun);
        });
  }

  Status ExportLayerDataAsync(const UserContext& ctx, std::uint64_t project_id, const std::string& filename,
                              ExportLayerDataRequest req) override {
    KV_CHECK(check(ctx, project_id, "ExportLayerDataAsync", ""));
    // A layer export is put together by getFile as one Excel workbook, so no other format can be
    // served.
    if (req.ExportTo != "xlsx") return fail(se::BadRequest("unsupported type"));
    return start(
        [this, ctx, project_id, filename, req = std::move(req)](std::stop_token cancel) mutable {
          exportLayerData(cancellable(ctx, std::move(cancel)), project_id, filename, std::move(req));
        },
        [this, ctx, project_id, filename] {
          // The refusal still looks up the project's name for the notification; if that fails the
          // name is empty and the notification goes out anyway.
          publishProject(ctx, caller_id(ctx), "", filename, projectName(ctx, project_id, "exportLayerData"),
                         ParseExportName(filename), kNotRun);
        });
  }

  Status ExportToImageAsync(const UserContext& ctx, std::uint64_t project_id, ExportToImageRequest req) override {
    KV_CHECK(check(ctx, project_id, "ExportToImageAsync", "not enough access rights"));
    // A PDF page needs the three sizes; one of 0 (or less) gives an A4 page.
    if (req.ExportTo == "pdf" && !(req.Width && req.Height && req.Dpi)) return fail(pdf_size_missing(req));
    // The page must belong to the front end or to a configured origin. The empty result is refused
    // before the comparison, since front_origin_ may be empty too and would otherwise match it.
    auto origin = origin_of(req.Url);
    if (origin.empty() || (origin != front_origin_ && std::ranges::find(origins_, origin) == origins_.end()))
      return fail(page_refused());
    // Read now, because the task runs under a fresh context that does not carry the caller.
    const std::uint64_t user_id = caller_id(ctx);
    // Both callbacks need the request, and only one of them will run. Sharing one constant object
    // avoids a second copy of the payload.
    auto shared = std::make_shared<const ExportToImageRequest>(std::move(req));
    return start(
        [this, user_id, project_id, shared](std::stop_token cancel) {
          // The context is built from an empty Ctx plus the stop token, so the end of the caller's
          // own context does not end the image export; the service's stop does.
          exportToImage(UserContext::New(Ctx().with_stop_token(std::move(cancel))), user_id, project_id, *shared);
        },
        [this, user_id, project_id, shared] {
          auto ctx = UserContext::New(Ctx());
          const std::string shown = ParseExportName(shared->Filename);
          // Makes the same choice as exportToImage, so a refused export is reported on the same
          // kind of notification as one that ran.
          if (IsWidgetExport(shared->Payload, log_.get())) {
            publishWidget(ctx, user_id, "", shared->Filename, shown, kNotRun);
          } else {
            publishProject(ctx, user_id, "", shared->Filename, projectName(ctx, project_id, "exportToImage"), shown,
                           kNotRun);
          }
        });
  }

 private:
  // Builds the options for both pools. The parts pool has a fixed queue size, so a zero queue
  // setting can only come from the export pool.
  static ::tools::platform::Executor::Options pool(std::string name, std::size_t threads, std::size_t queue,
                                                   ::tools::platform::Executor::Overflow overflow) {
    if (threads == 0 || queue == 0)
      throw std::invalid_argument("project_use_case NewProjectExports: workers and queue must be above 0");
    return {.name = std::move(name), .threads = threads, .queue_capacity = queue, .overflow = overflow};
  }

  // Context text for wrapped errors: "ExportToImageAsync" and "HasAccessRights" give
  // "project_use_case useCase ExportToImageAsync HasAccessRights failed".
  static std::string step(std::string_view op, std::string_view what) {
    return fmt::format("project_use_case useCase {} {} failed", op, what);
  }

  // Shared gate of the three export methods: first the role, then the read right on this project.
  // The message is used only when the right is denied; a failed lookup is returned as a wrapped
  // error, not as Forbidden.
  Status check(const UserContext& ctx, std::uint64_t project_id, std::string_view op, std::string message) {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(se::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = project_id, .Right = ar::kAccessRead}),
        step(op, "HasAccessRights"));
    if (!access.allowed) return fail(se::Forbidden(std::move(message)));
    return {};
  }

  // Queues one export: `run` builds and publishes with a context the stop's cancellation ends; `refuse`
  // publishes the failure of an export the stop keeps from starting.
  Status start(std::move_only_function<void(std::stop_token)> run, std::move_only_function<void()> refuse) {
    // The choice between run and refuse is made when a worker picks the task up, not when it is
    // queued, so exports still waiting when the stop begins are refused and reported.
    auto task = [this, run = std::move(run), refuse = std::move(refuse)]() mutable {
      bool refused = false;
      {
        // Testing stopping_ and raising running_ under one lock leaves no gap: either Stop sees
        // this export in the count and waits for it, or the export sees the flag and does not run.
        std::lock_guard l(m_);
        refused = stopping_;
        if (!refused) ++running_;
      }
      // Called after the lock is released, because it publishes over other services and would hold
      // up every task and Stop.
      if (refused) return refuse();
      // Lowers the count in a destructor, so it also happens when run leaves by an exception; a
      // missed decrement would keep Stop waiting until its budget ends.
      struct Done {
        projectExports* self;
        ~Done() {
          {
            std::lock_guard l(self->m_);
            --self->running_;
          }
          // Touching self after the unlock is fine because the pool is drained before the object's
          // members go away.
          self->idle_.notify_all();
        }
      } done{this};
      run(cancel_.get_token());
    };
    // An early look that spares the queue. A stop that begins right after it is still caught by
    // the check inside the task.
    bool stopping = false;
    {
      std::lock_guard l(m_);
      stopping = stopping_;
    }
    // On failure here, refuse is not called: the caller gets the 503 directly and no notification
    // follows. A full queue and a stopping service give the same answer.
    if (!stopping && tasks_.try_submit(std::move(task))) return {};
    return fail(se::ServiceError("service unavailable", "Service unavailable", "too many exports", 503));
  }

  // The caller's context, ended by the stop's cancellation as well.
  static UserContext cancellable(const UserContext& ctx, std::stop_token cancel) {
    // The caller's context stays the parent, as caller_id still reads the current user from the
    // new one during the export.
    return UserContext::New(ctx.ctx().with_stop_token(std::move(cancel)), {::tools::user_context::WithParent(ctx)});
  }

  // A failed lookup does not stop an export: it is logged under op and the name is left empty.
  std::string projectName(const UserContext& ctx, std::uint64_t project_id, std::string_view op) {
    auto name = project_repo_->GetProjectName(ctx, project_id);
    if (name) return std::move(*name);
    log_->warnf("project_use_case useCase {} GetProjectName failed: {}", op, name.error().what());
    return "";
  }

  // The notifications go out even when the export's own context has ended (a cancelled export reports
  // its failure).
  void publishWidget(const UserContext& ctx, std::uint64_t user_id, const std::string& storage_path,
                     const std::string& filename, const std::string& widget_name,
                     const std::optional<std::string>& error,
                     std::string_view what = "project_use_case useCase PublishWidgetExportNotification failed") {
    // An empty error means success, and then storage_path is set; on failure it is the other way
    // round. A failed publication is only logged, as the caller has long had its answer.
    if (auto st = notifications_->PublishWidgetExportNotification(ctx.ctx().without_cancel(), user_id, storage_path,
                                                                  filename, widget_name, error);
        !st) {
      log_->errorf("{}: {}", what, st.error().what());
    }
  }
  void publishProject(const UserContext& ctx, std::uint64_t user_id, const std::string& storage_path,
                      const std::string& filename, const std::string& project_name, const std::string& layer_name,
                      const std::optional<std::string>& error,
                      std::string_view what = "project_use_case useCase PublishProjectExportNotification failed") {
    // The project form carries two names: the project's own and the one derived from the file
    // name.
    if (auto st = notifications_->PublishProjectExportNotification(ctx.ctx().without_cancel(), user_id, storage_path,
                                                                   filename, project_name, layer_name, error);
        !st) {
      log_->errorf("{}: {}", what, st.error().what());
    }
  }

  // The file at `path` (or an empty one) under `filename` in "exported_data": the stored path.
  ::tools::platform::Result<std::string> upload(const Ctx& ctx, const std::string& filename, std::string path,
                                                std::istream* stream) {
    // Declared before the request that may point to it, so it outlives the upload call. r.File is
    // a plain pointer and owns nothing.
    std::istringstream empty;
    ::tools::remote::cloud_storage::RequestUploadStatic r{
        .Path = std::move(path), .File = nullptr, .Filename = filename, .Namespace = kNamespace, .Unzip = false};
    // A path takes precedence over a stream. With neither, the empty stream is sent, so an export
    // without data still yields a stored file to report.
    if (r.Path.empty()) r.File = stream ? stream : &empty;
    auto stored = KV_TRY(storage_->UploadStatic(ctx, r));
    return stored.row;
  }

  void exportElementData(const UserContext& ctx, const std::string& format, const std::string& filename,
                         mc::DatasetDataRequest req) {
    const std::string widget_name = ParseExportName(filename);
    std::string storage_path;
    std::optional<std::string> error;
    // Failures are collected in error instead of returning early, so that each outcome reaches the
    // one publication at the end.
    auto out = data_->ExportData(ctx, format, std::move(req));
    if (!out) {
      log_->warnf("project_use_case useCase exportElementData ExportData: {}", out.error().what());
      error = out.error().what();
    } else {
      // A result without a file passes an empty path, which upload turns into an empty stored
      // file.
      auto stored = upload(ctx, filename, out->file ? out->file->path().string() : "", nullptr);
      // Closed only after the upload, which reads the file by its path, and before the result is
      // looked at, so a failed upload closes it too.
      if (out->file) (void)out->file->Close(log_.get());
      if (!stored) {
        log_->warnf("eproject_use_case useCase exportElementData UploadStatic: {}", stored.error().what());
        error = stored.error().what();
      } else {
        storage_path = *stored;
      }
    }
    publishWidget(ctx, caller_id(ctx), storage_path, filename, widget_name, error,
                  "project_use_case useCase exportElementData PublishWidgetExportNotification");
  }

  void exportLayerData(const UserContext& ctx, std::uint64_t project_id, const std::string& filename,
                       ExportLayerDataRequest req) {
    const std::string layer_name = ParseExportName(filename);
    const std::string project_name = projectName(ctx, project_id, "exportLayerData");
    std::string storage_path;
    std::optional<std::string> error;
    // getFile fills in flags and the user id inside req.Exports, so the entries are not the same
    // afterwards.
    auto file = getFile(ctx, req.Exports);
    if (!file) {
      log_->warnf("project_use_case useCase exportLayerData getFile failed: {}", file.error().what());
      error = file.error().what();
    } else {
      // The upload gets the path of the finished workbook, so the file must stay open until it
      // returns.
      auto stored = upload(ctx, filename, (*file)->path().string(), nullptr);
      (void)(*file)->Close(log_.get());
      if (!stored) {
        log_->warnf("project_use_case useCase exportLayerData UploadStatic failed: {}", stored.error().what());
        error = stored.error().what();
      } else {
        storage_path = *stored;
      }
    }
    publishProject(ctx, caller_id(ctx), storage_path, filename, project_name, layer_name, error,
                   "project_use_case useCase exportLayerData PublishProjectExportNotification failed");
  }

  // One sheet per entry that could be written, named "<position>. <entry name>", in the order the entries
  // finished; an entry that fails only loses its sheet.
  ::tools::platform::Result<std::unique_ptr<es::ExportFile>> getFile(const UserContext& ctx,
                                                                     std::vector<ExportData>& entries) {
    // Guards done, which parts on several workers append to. The parts hold references to these
    // locals, so this function must not return before each part has finished.
    std::mutex m;
    std::vector<es::ConcatRequest> done;
    std::vector<std::future<void>> waits;
    const std::uint64_t me = caller_id(ctx);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Shared because either the part or the loop below completes it, and the part may outlive
      // this iteration.
      auto promise = std::make_shared<std::promise<void>>();
      waits.push_back(promise->get_future());
      // i and promise are captured by value since they change or end with the iteration; the rest
      // is by reference.
      auto part = [&, i, promise] {
        // Each part writes only to its own entry, so this needs no lock.
        auto& entry = entries[i];
        entry.Request.get_dataset = true;
        entry.Request.get_columns = true;
        // Replaces whatever user id the request brought with the caller's, so the data is asked
        // for as the caller.
        entry.Request.user_id = me;
        // Fetching and writing happen outside the lock; only the append is serialised, otherwise
        // the parts would run one after another.
        if (auto file = part_file(ctx, entry.Request)) {
          std::lock_guard l(m);
          // The number is the position in the request, not in the workbook. If the second of three
          // entries fails, the names start with "1. " and "3. ".
          done.push_back(
              {.Filename = fmt::format("{}. {}", i + 1, entry.Name), .Filetype = "xlsx", .File = std::move(*file)});
        }
        // Must stay the last step: once the final promise is set, getFile may return and its
        // locals are gone.
        promise->set_value();
      };
      // A part that was not accepted never runs, so its promise is set here; without this the wait
      // below would not end.
      if (!parts_.submit(std::move(part), ctx)) promise->set_value();
    }
    // The export's worker blocks here. That is why parts have their own pool: on tasks_, exports
    // could fill all workers while waiting for parts queued behind them.
    for (auto& w : waits) w.wait();
    // A workbook without any of the asked tables is no export.
    if (done.empty() && !entries.empty()) return fail("project_use_case useCase getFile no entry could be exported");
    // An empty entry list also gets here, with done empty, and is left to the writer.
    return writers_->ConcatExcelDifferentPages(done);
  }

  // Returns no value on failure and logs the reason itself, so the export goes on with the other
  // entries.
  std::optional<std::unique_ptr<es::ExportFile>> part_file(const Ctx& ctx, const mc::DatasetDataRequest& req) {
    auto answer = manager_->GetDatasetData(ctx, req);
    if (!answer) {
      log_->errorf("project_use_case useCase getFile GetDatasetData failed: {}", answer.error().what());
      return std::nullopt;
    }
    // One entry can answer with several elements; each becomes a table, and all of them go to the
    // writer in a single call.
    std::vector<es::ExportDataRequest> tables;
    for (auto& [key, element] : *answer) {
      es::ExportDataRequest t;
      // Names and types are appended together, so index n in both lists means the same column. The
      // map leads from the key of a column to its display name.
      for (const auto& c : element.columns) {
        t.ColumnNames.push_back(c.column.name);
        t.ColumnTypes.push_back(c.column.field_type);
        t.DataKeyToColumnName[c.key] = c.column.name;
      }
      // The rows are moved, not copied, which is why the loop takes the elements by non-const
      // reference.
      t.Data = std::move(element.rows);
      tables.push_back(std::move(t));
    }
    auto file = writers_->ExportExcelMultipleSamePage(tables);
    if (!file) {
      log_->errorf("project_use_case useCase getFile ExportExcelMultipleSamePage failed: {}", file.error().what());
      return std::nullopt;
    }
    return std::move(*file);
  }

  // user_id is a parameter because this context was made without the caller.
  void exportToImage(const UserContext& ctx, std::uint64_t user_id, std::uint64_t project_id,
                     const ExportToImageRequest& req) {
    const bool widget = IsWidgetExport(req.Payload, log_.get());
    const std::string display_name = ParseExportName(req.Filename);
    // Widget notifications carry no project name, so the lookup is skipped for them.
    const std::string project_name = widget ? "" : projectName(ctx, project_id, "exportToImage");
    std::string storage_path;
    std::optional<std::string> error;
    // The result is a stream, not a file with a path, so upload is called with an empty path and
    // the stream pointer. image owns the stream and lives until the upload is done.
    auto image = images_->ExportImage(ctx, {.Filename = req.Filename,
                                            .Url = req.Url,
                                            .Selector = req.Selector,
                                            .ExportTo = req.ExportTo,
                                            .Payload = req.Payload,
                                            .Width = req.Width,
                                            .Height = req.Height,
                                            .Dpi = req.Dpi});
    if (!image) {
      log_->warnf("project_use_case useCase exportToImage ExportImage failed: {}", image.error().what());
      error = image.error().what();
    } else if (auto stored = upload(ctx, req.Filename, "", image->get()); !stored) {
      log_->warnf("project_use_case useCase exportToImage UploadStatic failed: {}", stored.error().what());
      error = stored.error().what();
    } else {
      storage_path = *stored;
    }
    if (widget) {
      publishWidget(ctx, user_id, storage_path, req.Filename, display_name, error);
    } else {
      publishProject(ctx, user_id, storage_path, req.Filename, project_name, display_name, error);
    }
  }

  std::shared_ptr<services::role_model_service::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  std::shared_ptr<repository::db::ProjectRepo> project_repo_;
  mc::ManagerHTTPClientPtr manager_;
  // These three services are plain pointers and not owned: they must outlive this object,
  // including the drain in its destructor.
  es::ExportService* writers_;
  const es::DataExporter* data_;
  const es::ImageExporter* images_;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage_;
  std::shared_ptr<remote::export_notifications_producer::Interface> notifications_;
  std::shared_ptr<::tools::logging::Logger> log_;
  std::string front_origin_;
  // Normalised by origin_of and unchanged after construction, so requests read it without m_.
  std::vector<std::string> origins_;
  std::mutex m_;
  // Notified when a running export ends; Stop waits on it for running_ to reach 0.
  std::condition_variable_any idle_;
  bool stopping_ = false;    // under m_: tasks that start from now on only publish their failure
  std::size_t running_ = 0;  // under m_: export tasks past that check
  std::stop_source cancel_;  // ends the running exports' contexts once the stop's budget is over
  // Last: stopped (and their tasks finished) before the rest goes.
  ::tools::platform::Executor tasks_;
  ::tools::platform::Executor parts_;
};

}  // namespace

// Each suffix is tried once, in list order, and at most one copy of it is removed. "a.csv.png"
// loses ".png" and then ".csv" and gives "a"; "a.png.csv" gives "a.png", because ".png" was tried
// before ".csv" came off. Case matters, and endings outside the list, such as ".json", stay.
std::string ParseExportName(std::string name) {
  for (std::string_view suffix : {".png", ".pdf", ".xlsx", ".csv", ".jpeg"}) {
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

// True only when setting.type is a non-empty string; everything else counts as a project export.
// Malformed payloads are not errors: they answer false with a debug line, while absent or null
// fields answer false silently. log may be null.
bool IsWidgetExport(const std::optional<std::string>& payload, const ::tools::logging::Logger* log) {
  auto undecodable = [&](std::string_view why) {
    if (log) log->debugf("iproject_use_case useCase isWidgetExport Unmarshal failed: {}", why);
    return false;
  };
  if (!payload) return undecodable("no payload");
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
  // tested for next.
  auto doc = nlohmann::json::parse(*payload, nullptr, false);
  if (doc.is_discarded()) return undecodable("not JSON");
  if (doc.is_null()) return false;
  if (!doc.is_object()) return undecodable("not an object");
  auto setting = doc.find("setting");
  // find is valid only on an object's own entries, so each level is tested for absence, null and
  // type before the next lookup.
  if (setting == doc.end() || setting->is_null()) return false;
  if (!setting->is_object()) return undecodable("setting is not an object");
  auto type = setting->find("type");
  if (type == setting->end() || type->is_null()) return false;
  if (!type->is_string()) return undecodable("type is not a string");
  return !type->get_ref<const std::string&>().empty();
}

// Throws std::invalid_argument when the workers or queue setting is 0 or an allowed origin cannot
// be normalised.
std::shared_ptr<Exports> NewProjectExports(ExportDependencies deps) {
  return std::make_shared<projectExports>(std::move(deps));
}

}  // namespace dashboard::internal::use_cases::project_use_case
