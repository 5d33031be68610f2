#pragma once
// Internal to the engine: what a ResponseStream shares with the connection that writes it. Also the
// meeting point of a connection waiting on the I/O thread and its handler running on the pool.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/backend/tools/http/message/headers.hpp"

namespace tools::http::detail {

// True on the server's I/O threads (where nothing may block). A handler that runs on an I/O thread
// under blocking compensation is allowed to block: the thread is unmarked while it runs.
bool on_io_thread();
void mark_io_thread(bool on = true);

struct StreamState {
  explicit StreamState(std::size_t w) : window(w) {}

  std::mutex m;
  std::condition_variable room;  // blocking writers wait here for room
  // The connection waiting for news (set by the connection, called by signal()).
  std::move_only_function<void()> resume;
  bool signalled = false;  // news arrived while nobody waited

  bool handler_done = false;  // the route's chain has returned
  bool taken = false;         // the handler took the answer over (Context::stream)

  // Asked for by the producer.
  bool head = false;   // start() called
  bool whole = false;  // respond() called
  int status = 200;
  message::Headers headers;
  std::string body;  // of respond()
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  std::size_t window;
  bool finished = false;
  bool aborted = false;
  std::vector<std::function<void(bool)>> ready;  // write_async callers waiting for room

  // Set by the connection: nothing more can be sent (closed, failed, shut down).
  bool gone = false;

  // Wakes the connection (any thread; call without holding m).
  void signal() {
    std::move_only_function<void()> r;
    {
      std::lock_guard l(m);
      if (resume) {
        r = std::move(resume);
        resume = nullptr;
      } else {
        signalled = true;
      }
    }
    if (r) r();
  }
};

}  // namespace tools::http::detail
