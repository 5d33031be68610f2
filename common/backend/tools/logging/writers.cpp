#include "common/backend/tools/logging/writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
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

namespace {
// The writers alive now, flushed when the process exits through std::exit (a fatal line, a failed start),
// where no destructor of theirs runs.
struct LiveWriters {
  std::mutex m;
  std::set<AsyncWriter*> all;
  static LiveWriters& get() {
    static LiveWriters* live = [] {
      auto* l = new LiveWriters;  // never destroyed: writers may end after the statics
      std::atexit([] { AsyncWriter::flush_all(); });
      return l;
    }();
    return *live;
  }
};
}  // namespace

void AsyncWriter::flush_all() {
  auto& live = LiveWriters::get();
  std::lock_guard lock(live.m);
  for (AsyncWriter* w : live.all) w->flush();
}

AsyncWriter::AsyncWriter(std::vector<std::shared_ptr<Writer>> outputs, Options options)
    : outputs_(std::move(outputs)), options_(options) {
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  auto& live = LiveWriters::get();
  std::lock_guard lock(live.m);
  live.all.insert(this);
}

AsyncWriter::~AsyncWriter() {
  {
    auto& live = LiveWriters::get();
    std::lock_guard lock(live.m);
    live.all.erase(this);
  }
  thread_.request_stop();
  thread_.join();  // the loop writes what is queued before it ends
}

Status AsyncWriter::write(std::string_view b) {
  if (b.empty()) return {};
  std::unique_lock lock(m_);
  // Room for it, unless nothing waits (a write longer than the bound goes alone).
  written_.wait(lock, [&] { return queued_.empty() || queued_.size() + b.size() <= options_.max_queued_bytes; });
  const bool was_empty = queued_.empty();
  queued_.append(b);
  ends_.push_back(queued_.size());
  ++queued_count_;
  lock.unlock();
  if (was_empty) wake_.notify_one();
  return {};
}

void AsyncWriter::flush() {
  std::unique_lock lock(m_);
  const std::uint64_t target = queued_count_;
  written_.wait(lock, [&] { return written_count_ >= target; });
}

void AsyncWriter::loop(std::stop_token st) {
  std::string batch;
  std::vector<std::size_t> ends;
  for (;;) {
    std::uint64_t upto = 0;
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, st, [&] { return !queued_.empty(); });
      if (queued_.empty()) return;  // stopped with nothing left
      if (!st.stop_requested() && queued_.size() < options_.max_batch_bytes) {
        // Let more writes gather, so a busy logger costs one write per batch, not per line.
        lock.unlock();
        std::this_thread::sleep_for(options_.gather);
        lock.lock();
      }
      batch.swap(queued_);
      ends.swap(ends_);
      upto = queued_count_;
    }
    written_.notify_all();  // room again
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size();) {
      // The writes that fit in one batch (at least one).
      std::size_t to = ends[i++];
      while (i < ends.size() && ends[i] - from <= options_.max_batch_bytes) to = ends[i++];
      const std::string_view piece(batch.data() + from, to - from);
      for (const auto& out : outputs_) {
        if (auto s = out->write(piece); !s)
          std::fprintf(stderr, "Failed to write to log, %s\n", s.error().what().c_str());
      }
      from = to;
    }
    batch.clear();
    ends.clear();
    {
      std::lock_guard lock(m_);
      written_count_ = upto;
    }
    written_.notify_all();
  }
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
