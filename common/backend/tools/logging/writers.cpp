#include "common/backend/tools/logging/writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::logging {

namespace {
Status write_fd(int fd, std::string_view b, const char* what) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::platform::fail(fmt::format("write {}: {}", what, std::strerror(errno)));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

Status StdoutWriter::write(std::string_view b) { return write_fd(1, b, "/dev/stdout"); }
Status StderrWriter::write(std::string_view b) { return write_fd(2, b, "/dev/stderr"); }

Result<std::shared_ptr<FileWriter>> FileWriter::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return tools::platform::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<FileWriter>(new FileWriter(fd, path));
}
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}
Status FileWriter::write(std::string_view b) {
  std::lock_guard lock(m_);
  return write_fd(fd_, b, path_.c_str());
}

Status MultiWriter::write(std::string_view b) {
  for (auto& w : ws_) {
    auto s = w->write(b);
    if (!s) return s;
  }
  return {};
}

Status MemoryWriter::write(std::string_view b) {
  std::lock_guard lock(m_);
  buf_.append(b);
  return {};
}
std::string MemoryWriter::text() const {
  std::lock_guard lock(m_);
  return buf_;
}
std::vector<std::string> MemoryWriter::lines() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) nl = buf_.size();
    out.push_back(buf_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
void MemoryWriter::clear() {
  std::lock_guard lock(m_);
  buf_.clear();
}

Status WriterHook::fire(Entry& e) {
  std::shared_ptr<Formatter> f = f_ ? f_ : (e.logger ? e.logger->formatter() : nullptr);
  if (!f) return tools::platform::fail("no formatter for the writer hook");
  auto line = f->format_entry(e);
  if (!line) return std::unexpected(line.error());
  return w_->write(*line);
}

std::vector<Level> all_levels() {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
}

}  // namespace tools::logging
