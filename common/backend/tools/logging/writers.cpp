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
  written_.wait(lock, [&] { return pending_bytes() == 0 || pending_bytes() + b.size() <= options_.max_queued_bytes; });
  const bool was_empty = pending_bytes() == 0;
  queued_.append(b);
  ends_.push_back(queued_.size());
  ++queued_count_;
  lock.unlock();
  if (was_empty) wake_.notify_one();
  return {};
}

void AsyncWriter::write_entry(std::shared_ptr<Formatter> f, Entry e) {
  // About what the line will take: the message, the fixed keys and each field.
  const std::size_t bytes = 64 + e.message.size() + 48 * e.data.size();
  std::unique_lock lock(m_);
  written_.wait(lock, [&] { return pending_bytes() == 0 || pending_bytes() + bytes <= options_.max_queued_bytes; });
  const bool was_empty = pending_bytes() == 0;
  deferred_.push_back({queued_.size(), std::move(f), std::move(e)});
  deferred_bytes_ += bytes;
  ++queued_count_;
  lock.unlock();
  if (was_empty) wake_.notify_one();
}

void AsyncWriter::splice(std::string& batch, std::vector<std::size_t>& ends, std::vector<Deferred>& deferred) {
  std::string out;
  out.reserve(batch.size() + deferred.size() * 256);
  std::vector<std::size_t> out_ends;
  out_ends.reserve(ends.size() + deferred.size());
  std::size_t from = 0, next = 0;
  // The writes that ended by at, as they were.
  auto texts_upto = [&](std::size_t at) {
    for (; next < ends.size() && ends[next] <= at; ++next) {
      out.append(batch, from, ends[next] - from);
      from = ends[next];
      out_ends.push_back(out.size());
    }
  };
  for (auto& d : deferred) {
    texts_upto(d.at);
    Result<std::string> line = [&]() -> Result<std::string> {
      try {
        return d.f->format_decorated(d.e);
      } catch (const std::exception& ex) {
        return tools::platform::fail(ex.what());
      }
    }();
    if (!line) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", line.error().what().c_str());
    } else if (!line->empty()) {
      out += *line;
      out_ends.push_back(out.size());
    }
  }
  texts_upto(batch.size());
  deferred.clear();
  batch.swap(out);
  ends.swap(out_ends);
}

void AsyncWriter::flush() {
  std::unique_lock lock(m_);
  const std::uint64_t target = queued_count_;
  written_.wait(lock, [&] { return written_count_ >= target; });
}

void AsyncWriter::loop(std::stop_token st) {
  std::string batch;
  std::vector<std::size_t> ends;
  std::vector<Deferred> deferred;
  for (;;) {
    std::uint64_t upto = 0;
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, st, [&] { return pending_bytes() != 0; });
      if (pending_bytes() == 0) return;  // stopped with nothing left
      if (!st.stop_requested() && pending_bytes() < options_.max_batch_bytes) {
        // Let more writes gather, so a busy logger costs one write per batch, not per line.
        lock.unlock();
        std::this_thread::sleep_for(options_.gather);
        lock.lock();
      }
      batch.swap(queued_);
      ends.swap(ends_);
      deferred.swap(deferred_);
      deferred_bytes_ = 0;
      upto = queued_count_;
    }
    written_.notify_all();  // room again
    if (!deferred.empty()) splice(batch, ends, deferred);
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
  if (async_ && f->formats_detached()) {
    // Decorated here (the context is the caller's); the line is made on the writer's thread, from a copy
    // without the context, so later hooks still see the entry as it is.
    f->decorate(e);
    Entry copy;
    copy.time = e.time;
    copy.level = e.level;
    copy.message = e.message;
    copy.data = e.data;
    async_->write_entry(std::move(f), std::move(copy));
    return {};
  }
  auto line = f->format_entry(e);
  if (!line) return std::unexpected(line.error());
  return w_->write(*line);
}

std::vector<Level> all_levels() {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
}

}  // namespace tools::logging
