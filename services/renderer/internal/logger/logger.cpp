#include "services/renderer/internal/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace services::renderer::logger {

using tools::platform::Error;
using tools::platform::fail;

std::vector<tools::logging::Level> ContextParsingHook::levels() const { return tools::logging::all_levels(); }

tools::platform::Status ContextParsingHook::fire(tools::logging::Entry& e) {
  if (!e.ctx) return {};
  if (auto* p = e.ctx->value<LoggingRequestParams>()) {
    e.data["request-url"] = p->Url;
    e.data["request-selector"] = p->Selector;
  }
  return {};
}

tools::platform::Result<std::shared_ptr<tools::logging::Logger>> Initialize(unsigned level, const std::string& path) {
  auto log = tools::logging::new_logger();
  auto lvl = tools::logging::level_from_number(static_cast<int>(level));
  log->set_level(lvl ? *lvl : tools::logging::Level::Info);
  auto f = std::make_shared<tools::logging::TextFormatter>();
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(f);
  log->set_output(std::make_shared<tools::logging::StderrWriter>());
  log->add_hook(std::make_shared<ContextParsingHook>());

  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) {
    if (int e = tools::fsutil::MkdirAll(p.parent_path().string(), 0750); e != 0)
      return fail(Error(std::strerror(e)).wrap("logger - Initialize MkdirAll failed"));
  }
  bool exists = std::filesystem::exists(p, ec);
  if (ec) return fail(Error(ec.message()).wrap("logger - Initialize Stat failed"));
  if (!exists) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return fail(Error(std::strerror(errno)).wrap("logger - Initialize Create failed"));
    if (::close(fd) != 0) return fail(Error(std::strerror(errno)).wrap("logger - Initialize Close failed"));
  }
  auto file = tools::logging::FileWriter::open(path);
  if (!file) return fail(file.error().wrap("logger - Initialize OpenFile failed"));
  log->add_hook(std::make_shared<tools::logging::WriterHook>(*file, tools::logging::all_levels()));
  return log;
}

}  // namespace services::renderer::logger
