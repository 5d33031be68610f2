/*
 * Sets up the manager's application, system and audit logs. The application log is built once and
 * also receives the other two logs' own troubles, so it must exist before them. SystemLogs and
 * AuditLog each keep a replaceable logger behind a mutex: registration builds a new one with the
 * exchange hook and the instance id, and swaps it in while other threads go on logging. System
 * lines pass through one asynchronous writer that outlives such swaps, so lines logged before and
 * after registration share one queue.
 */
#include "manager/backend/internal/logs/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <mutex>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"
#include "common/backend/tools/logging/system-logger/system_logger.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace manager::internal::logs {

namespace fs = std::filesystem;
using tools::platform::fail;
using tools::platform::fail_wrap;
using tools::platform::Result;
using namespace tools::logging;

std::string service_version(const LogSettings& s) { return s.version.empty() ? "1.0.0" : s.version; }

namespace {
// The log file's folder, made when missing; a folder that exists (/tmp) keeps its mode.
Status mkdir_all(const std::string& file) {
  fs::path dir = fs::path(file).parent_path();
  // A bare file name has no parent path; it belongs to the working directory and nothing has to be
  // made.
  if (dir.empty()) return {};
  if (int e = tools::fsutil::MkdirAll(dir.string(), 0775); e != 0) return fail(std::strerror(e));
  return {};
}

// The application log's file, created first when missing.
Result<std::shared_ptr<FileWriter>> open_log_file(const LogSettings& s) {
  if (auto m = mkdir_all(s.log_file); !m) return fail_wrap(m.error(), "logs - Initialize MkdirAll failed");
  std::error_code ec;
  // exists() reports a missing file as false without an error. ec is set when the path cannot be
  // examined, for example because a folder on the way denies access.
  bool exists = fs::exists(s.log_file, ec);
  if (ec) return fail_wrap(tools::platform::Error(ec.message()), "logs - Initialize Stat failed");
  if (!exists) {
    // O_TRUNC does no harm to older lines, as this branch runs only when the file was not found.
    // The mode 0666 is further narrowed by the process umask.
    int fd = ::open(s.log_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail_wrap(tools::platform::Error(std::strerror(errno)), "logs - Initialize Create failed");
    if (::close(fd) != 0)
      return fail_wrap(tools::platform::Error(std::strerror(errno)), "logs - Initialize Close failed");
  }
  auto w = FileWriter::open(s.log_file);
  if (!w) return fail_wrap(w.error(), "logs - Initialize OpenFile failed");
  return *w;
}
}  // namespace

// Never fails as a whole: a logger is always returned, and a log file that cannot be opened is
// reported in the file field, so the caller can log the reason through that same logger.
ApplicationLog Initialize(const LogSettings& s) {
  ApplicationLog out{.logger = new_logger(), .file = {}};
  auto f = std::make_shared<TextFormatter>();
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  out.logger->set_formatter(f);
  auto lvl = level_from_number(s.log_level);
  // A number that names no level falls back to Debug, so a bad setting gives too many lines rather
  // than too few.
  out.logger->set_level(lvl ? *lvl : Level::Debug);
  auto w = open_log_file(s);
  if (w) out.logger->add_hook(std::make_shared<WriterHook>(*w, all_levels()));
  else out.file = fail(w.error());
  return out;
}

namespace {
// The system log's file and standard output, written on a thread of their own in the order the lines come
// (the access log writes a line per request: the request never waits for the two writes).
std::shared_ptr<AsyncWriter> file_and_stdout(const LogSettings& s, Logger& app_log) {
  // Reported and then passed over: the writers are still built, so standard output goes on
  // receiving system lines.
  if (auto m = mkdir_all(s.system_log_file); !m) app_log.errorf("Fail to initialize log, error: {}", m.error().what());
  // Keeps at most 3 rotated files, none older than 28 days, and compresses them.
  auto file = std::make_shared<RotatingFile>(RotatingFileOptions{.filename = s.system_log_file,
                                                                 .max_size_bytes = s.system_log_max_bytes,
                                                                 .max_backups = 3,
                                                                 .max_age_days = 28,
                                                                 .compress = true});
  AsyncWriter::Options o;
  // A batch never outgrows the file's bound, so the file rotates between batches as it did between lines.
  if (s.system_log_max_bytes > 0) o.max_batch_bytes = std::min<std::size_t>(o.max_batch_bytes, s.system_log_max_bytes);
  return std::make_shared<AsyncWriter>(std::vector<std::shared_ptr<Writer>>{file, std::make_shared<StdoutWriter>()}, o);
}
}  // namespace

// Members are built in the order of their declaration, so settings_ and app_log_ are ready when
// out_ is made from them. logger_ is declared before out_ and is therefore filled in the body,
// where out_ exists. Until Initialize runs, the instance id is 0 and the file and standard output
// are the only destinations.
SystemLogs::SystemLogs(LogSettings s, std::shared_ptr<Logger> app_log)
    : settings_(std::move(s)), app_log_(std::move(app_log)), out_(file_and_stdout(settings_, *app_log_)) {
  logger_ = system_logger::NewSystemLogger(kServiceName, 0, service_version(settings_),
                                           {std::make_shared<WriterHook>(out_, all_levels())});
}

SystemLogs::~SystemLogs() { out_->flush(); }

// The next logger writes to the same out_ as the one it replaces, so a thread still holding the
// old logger loses no lines. It is built before the lock is taken; the mutex covers just the
// pointer swap. A null rabbitmq_hook leaves the exchange copy out.
void SystemLogs::Initialize(const LogHooks& hooks, uint64_t instance_id) {
  std::vector<std::shared_ptr<Hook>> hs{std::make_shared<WriterHook>(out_, all_levels())};
  if (hooks.rabbitmq_hook) hs.push_back(hooks.rabbitmq_hook);
  auto next = system_logger::NewSystemLogger(kServiceName, instance_id, service_version(settings_), hs);
  std::lock_guard lock(m_);
  logger_ = std::move(next);
}

void SystemLogs::flush() const { out_->flush(); }

// Returns a shared pointer, so the logger stays valid for the caller even if Initialize replaces
// it meanwhile. Call this again for new lines instead of keeping the result: a kept logger stays
// with its old hooks and instance id.
std::shared_ptr<system_logger::SystemLogger> SystemLogs::current() const {
  std::lock_guard lock(m_);
  return logger_;
}

namespace {
// Looks up current() for each line, so a part given this adapter before registration writes
// through the new logger afterwards without being told.
class LinesThrough final : public LineLogger {
 public:
  explicit LinesThrough(std::shared_ptr<const SystemLogs> logs) : logs_(std::move(logs)) {}
  void InfoStr(const Ctx& ctx, const std::string& text) override { logs_->current()->InfoStr(ctx, text); }
  void ErrorStr(const Ctx& ctx, const std::string& text) override { logs_->current()->ErrorStr(ctx, text); }

 private:
  std::shared_ptr<const SystemLogs> logs_;
};
}  // namespace

std::shared_ptr<LineLogger> SystemLogs::line_logger() const {
  // shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the object, which also
  // rules out calling this from the constructor.
  return std::make_shared<LinesThrough>(shared_from_this());
}

// Without a rabbitmq_user_hook the logger is still made, with an empty hook list; from then on
// Write no longer warns that the log is not ready. The tags and the remote field are attached here
// once, so Write adds just the context and the user's fields.
void AuditLog::Initialize(const LogHooks& hooks, uint64_t instance_id) {
  std::vector<std::shared_ptr<Hook>> hs;
  if (hooks.rabbitmq_user_hook) hs.push_back(hooks.rabbitmq_user_hook);
  auto ul = user_logger::NewUserLogger(kServiceName, instance_id, service_version(settings_), hs);
  auto holder = ul->WithTagsMap(std::make_shared<const user_logger::TagsMap>(ManagerTagsMap()))
                    .WithFields({{"remote", settings_.http_host + ":" + std::to_string(settings_.http_port)}});
  std::lock_guard lock(m_);
  logger_ = std::move(holder);
}

// Returns a copy made under the lock, so the caller logs without holding the mutex.
std::optional<user_logger::UserLogger> AuditLog::Current() const {
  std::lock_guard lock(m_);
  return logger_;
}

void AuditLog::Write(const Ctx& ctx, const user_logger::AuditAction& action,
                     const std::vector<user_logger::AuditParam>& params, const Fields& user_fields) const {
  // The test and the write use the same copy, so an Initialize running in between cannot take the
  // logger away; the record then goes out with the earlier hooks.
  auto ul = Current();
  if (!ul) {
    app_log_->with_ctx(ctx).warnf("audit logger is not ready, record of {} not written", action);
    return;
  }
  ul->WithContext(ctx).WithFields(user_fields).Log(action, params);
}

const user_logger::TagsMap& ManagerTagsMap() {
  // A function-local static is built once, on first use, and C++ makes that safe between threads.
  // The order of the tags counts: DatasetUpdateData gives "UpdateData" before "Dataset". An action
  // missing here is still recorded, with null tags.
  static const user_logger::TagsMap m = {
      {"Login", {"User", "Login"}},
      {"LoginRefused", {"User", "LoginRefused"}},
      {"Logout", {"User", "Logout"}},
      {"ChangePassword", {"User", "ChangePassword"}},
      {"UserCreate", {"User", "Create"}},
      {"UserEdit", {"User", "Edit"}},
      {"UserDelete", {"User", "Delete"}},
      {"GroupCreate", {"Group", "Create"}},
      {"GroupEdit", {"Group", "Edit"}},
      {"GroupDelete", {"Group", "Delete"}},
      {"DatasetCreate", {"Dataset", "Create"}},
      {"DatasetEdit", {"Dataset", "Edit"}},
      {"DatasetDelete", {"Dataset", "Delete"}},
      {"DatasourceCreate", {"Datasource", "Create"}},
      {"DatasourceEdit", {"Datasource", "Edit"}},
      {"DatasourceDelete", {"Datasource", "Delete"}},
      {"ScheduleCreate", {"Schedule", "Create"}},
      {"ScheduleEdit", {"Schedule", "Edit"}},
      {"ScheduleDelete", {"Schedule", "Delete"}},
      {"RoleCreate", {"Role", "Create"}},
      {"RoleEdit", {"Role", "Edit"}},
      {"RoleDelete", {"Role", "Delete"}},
      {"DatasetUpdateData", {"UpdateData", "Dataset"}},
      {"FilterCreate", {"Filter", "Create"}},
      {"FilterUpdate", {"Filter", "Edit"}},
      {"FilterDelete", {"Filter", "Delete"}},
      {"GlobalThemeCreate", {"GlobalTheme", "Create"}},
      {"GlobalThemeUpdate", {"GlobalTheme", "Edit"}},
      {"GlobalThemeDelete", {"GlobalTheme", "Delete"}},
      {"GlobalThemeSelect", {"GlobalTheme"}},
      {"GlobalThemeReset", {"GlobalTheme"}},
  };
  return m;
}

MapperLogger& MapperLogger::LogMode(int level) {
  // A line passes when its level is not above this one: at 3, warnings (3) and errors (2) pass and
  // info (4) does not. The level is atomic, so it may change while other threads log.
  level_.store(level);
  return *this;
}

}  // namespace manager::internal::logs
