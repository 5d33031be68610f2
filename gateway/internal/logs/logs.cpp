#include "gateway/internal/logs/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "common/backend/tools/fsutil/fsutil.hpp"

#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace gateway::internal::logs {

namespace lg = tools::logging;

std::shared_ptr<lg::Logger> Initialize(const config::LogConfig& cfg) {
  auto log = lg::new_logger();
  auto f = std::make_shared<lg::TextFormatter>();
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(f);
  auto level = lg::level_from_number(static_cast<int>(cfg.lvl));
  log->set_level(level ? *level : lg::Level::Debug);
  auto err = std::make_shared<lg::StderrWriter>();
  log->set_output(err);

  std::filesystem::path path(cfg.path);
  if (path.has_parent_path()) {
    if (int e = tools::fsutil::MkdirAll(path.parent_path().string(), 0775); e != 0) {
      std::fprintf(stderr, "logs Initialize MkdirAll: %s\n", std::strerror(e));
      std::exit(1);
    }
  }
  struct stat st {};
  if (::stat(cfg.path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log->errorf("logs Initialize Stat: {}", std::strerror(errno));
      return log;
    }
    int fd = ::open(cfg.path.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) {
      std::fprintf(stderr, "logs Initialize Create: %s\n", std::strerror(errno));
      std::exit(1);
    }
    ::close(fd);
  }
  auto file = lg::FileWriter::open(cfg.path);
  if (!file) {
    log->errorf("logs Initialize OpenFile: {}", file.error().what());
    return log;
  }
  log->set_output(std::make_shared<lg::MultiWriter>(std::vector<std::shared_ptr<lg::Writer>>{err, *file}));
  return log;
}

std::shared_ptr<lg::Hook> NewRabbitmqHook(std::shared_ptr<tools::remote::logger::LogsPublisher> pub) {
  return std::make_shared<tools::remote::logger::RabbitmqHook>(std::move(pub), kServiceWord,
                                                               "logs RabbitmqHook Fire Publish failed");
}

}  // namespace gateway::internal::logs
