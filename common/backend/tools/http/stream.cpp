/*
 * Producer side of a streamed answer. Calls that change the answer set flags or queue bytes in the
 * shared StreamState under its mutex, then signal() wakes the connection to act on them. Once the
 * state is gone, finished or aborted, further output is refused. finish() and abort() also let go
 * of the state, so later calls on that stream find a null pointer.
 */
#include "common/backend/tools/http/stream.hpp"

#include "common/backend/tools/http/stream_internal.hpp"

namespace tools::http {

namespace detail {
namespace {
thread_local bool t_io_thread = false;
}
bool on_io_thread() { return t_io_thread; }
void mark_io_thread(bool on) { t_io_thread = on; }
}  // namespace detail

namespace {
// Call with s.m held; the flags change on several threads.
bool ended(const detail::StreamState& s) { return s.gone || s.finished || s.aborted; }
}  // namespace

ResponseStream& ResponseStream::operator=(ResponseStream&& o) noexcept {
  if (this != &o) {
    if (s_) abort();
    s_ = std::move(o.s_);
  }
  return *this;
}

ResponseStream::~ResponseStream() {
  if (s_) abort();
}

bool ResponseStream::start(int status, message::Headers headers) {
  if (!s_) return false;
  {
    std::lock_guard l(s_->m);
    if (ended(*s_) || s_->head || s_->whole) return false;
    s_->head = true;
    s_->status = status;
    s_->headers = std::move(headers);
  }
  s_->signal();
  return true;
}

bool ResponseStream::respond(int status, message::Headers headers, std::string body) {
  if (!s_) return false;
  {
    std::lock_guard l(s_->m);
    if (ended(*s_) || s_->head || s_->whole) return false;
    s_->whole = true;
    // Already finished here, so a later write() or finish() changes nothing.
    s_->finished = true;
    s_->status = status;
    s_->headers = std::move(headers);
    s_->body = std::move(body);
  }
  s_->signal();
  return true;
}

bool ResponseStream::write(std::string piece) {
  if (!s_) return false;
  auto& s = *s_;
  std::unique_lock l(s.m);
  if (ended(s) || s.whole) return false;
  if (!s.head) s.head = true;
  if (!piece.empty()) {
    s.queued += piece.size();
    s.pieces.push_back(std::move(piece));
  }
  // signal() locks m itself, so holding it here would deadlock.
  l.unlock();
  s.signal();
  if (detail::on_io_thread()) return true;
  l.lock();
  // The piece is queued before the wait: with a window of 100 and 80 queued, 50 more makes 130,
  // and the writer sleeps until 100 or less remain.
  s.room.wait(l, [&] { return s.gone || s.queued <= s.window; });
  return !s.gone;
}

void ResponseStream::write_async(std::string piece, std::function<void(bool ok)> ready) {
  if (!s_) {
    if (ready) ready(false);
    return;
  }
  auto& s = *s_;
  bool ok = true, now = true;
  {
    std::lock_guard l(s.m);
    if (ended(s) || s.whole) {
      ok = false;
    } else {
      s.head = true;
      if (!piece.empty()) {
        s.queued += piece.size();
        s.pieces.push_back(std::move(piece));
      }
      if (s.queued > s.window && ready) {
        s.ready.push_back(std::move(ready));
        now = false;
      }
    }
  }
  if (ok) s.signal();
  // Run without the lock, since ready may call write_async() again.
  if (now && ready) ready(ok);
}

void ResponseStream::finish() {
  if (!s_) return;
  {
    std::lock_guard l(s_->m);
    if (ended(*s_)) return;
    // With nothing started, this yields an empty answer with the default status 200.
    s_->head = s_->head || !s_->whole;
    s_->finished = true;
  }
  s_->signal();
  s_.reset();
}

void ResponseStream::abort() {
  if (!s_) return;
  {
    std::lock_guard l(s_->m);
    if (!ended(*s_)) s_->aborted = true;
  }
  s_->signal();
  s_.reset();
}

bool ResponseStream::is_open() const {
  if (!s_) return false;
  std::lock_guard l(s_->m);
  return !ended(*s_);
}

}  // namespace tools::http
