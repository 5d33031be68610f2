/*
 * Carries out single HTTP exchanges with libcurl, without following redirects. RoundTrip takes an
 * easy and multi handle pair from a pool, sets all options afresh, and lets perform drive the
 * transfer while the callbacks fill the Response, feed a stream or supply a file body. The
 * callbacks share one Exchange on the stack of RoundTrip; they record there why they stopped a
 * transfer, since curl reports just a general code. RoundTrip turns those records into typed
 * errors. Once a handle pair is taken, each way out must release it or clean it up.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"

namespace tools::http_client {

using platform::Error;
using platform::fail;

namespace {

// The process-wide curl setup has to happen before any handle is created and must not run twice at
// once, so the transport's constructor calls this and call_once lets a single thread do it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Lowers all but the first character for error texts: "GET" becomes "Get". The request itself is
// sent with the method as given.
std::string method_word(std::string_view m) {
  std::string s(m);
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// State of one exchange, shared by RoundTrip, perform and the curl callbacks. RoundTrip fills the
// first five fields by position, so their order matters.
struct Exchange {
  const Ctx* ctx = nullptr;
  Response* res = nullptr;
  bool stopped = false;
  std::size_t max_body = 0;  // 0: no bound
  bool too_large = false;
  // A streamed answer: the head goes out before the first block (or at the end when there is no body).
  const BodyStream* stream = nullptr;
  CURL* handle = nullptr;
  bool head_sent = false;
  // Holds the callback's own error, because curl can say no more than that writing failed.
  std::optional<platform::Error> stream_error;
  // Start of the current silence: set when the exchange begins and moved on after each streamed
  // block.
  std::chrono::steady_clock::time_point last_bytes{};
  bool idle_expired = false;
};

// Gives the head to the stream's callback. The flag is set first, so the head goes out once,
// whatever the callback answers. Status, reason and headers are known here; url and duration are
// filled in after the transfer.
platform::Status send_head(Exchange& ex) {
  ex.head_sent = true;
  long code = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &code);
  ex.res->status = static_cast<int>(code);
  return ex.stream->on_head ? ex.stream->on_head(*ex.res) : platform::Status{};
}

// Called by curl for each header line, the status line included. Any return value other than the
// full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after 1xx answers): start over.
    ex->res->headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the rest is "200 OK", giving status 200 and reason "OK". An HTTP/2
      // status line has no reason, which leaves it empty.
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      ex->res->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      ex->res->reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  // The blank line that ends the head has no colon and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->res->headers.add(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

// Receives the body after curl has undone the gzip encoding, so blocks and sizes are those of the
// decoded data.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stream) {
    platform::Status st;
    if (!ex->head_sent) st = send_head(*ex);
    if (st && ex->stream->on_block) st = ex->stream->on_block(std::string_view(data, size * n));
    // The wait in the callbacks is the caller's: the idle time counts from here.
    ex->last_bytes = std::chrono::steady_clock::now();
    if (!st) {
      ex->stream_error = st.error();
      return 0;  // ends the transfer with a write error
    }
    return size * n;
  }
  // Checked before appending, so the body does not grow past the bound. With a bound of 10 and 8
  // bytes held, 2 more are accepted and 3 more fail.
  if (ex->max_body != 0 && ex->res->body.size() + size * n > ex->max_body) {
    ex->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->res->body.append(data, size * n);
  return size * n;
}

// The body of a BodyFile: head, the file's bytes, tail.
struct FileSource {
  const BodyFile* body = nullptr;
  std::FILE* file = nullptr;
  std::size_t head_at = 0;
  std::size_t tail_at = 0;
  bool read_failed = false;
  ~FileSource() {
    if (file) std::fclose(file);
  }
};

// Fills curl's upload buffer from head, file and tail in turn. A short count is fine, but 0 tells
// curl that the body is over, so 0 may be returned only after the tail.
std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<FileSource*>(user);
  const std::size_t room = size * n;
  if (src->head_at < src->body->head.size()) {
    std::size_t k = std::min(room, src->body->head.size() - src->head_at);
    std::memcpy(out, src->body->head.data() + src->head_at, k);
    src->head_at += k;
    return k;
  }
  if (src->file) {
    std::size_t k = std::fread(out, 1, room, src->file);
    if (k > 0) return k;
    if (std::ferror(src->file)) {
      src->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    // At the end of the file the same call goes on to the tail instead of returning the 0 it just
    // read. The null pointer sends later calls straight there.
    std::fclose(src->file);
    src->file = nullptr;
  }
  std::size_t k = std::min(room, src->body->tail.size() - src->tail_at);
  std::memcpy(out, src->body->tail.data() + src->tail_at, k);
  src->tail_at += k;
  return k;
}

// A nonzero return makes curl abort the transfer. Cancellation is looked at first; the idle limit
// applies to streams alone, and an idle time of 0 switches it off.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->ctx->stop_token().stop_requested()) {
    ex->stopped = true;
    return 1;
  }
  if (ex->stream && ex->stream->idle.count() > 0 &&
      std::chrono::steady_clock::now() - ex->last_bytes > ex->stream->idle) {
    ex->idle_expired = true;
    return 1;
  }
  return 0;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const ClientSettings& s) : s_(s) { global_init(); }
  ~CurlTransport() override {
    for (Handle& h : idle_) h.cleanup();
  }

  Result<Response> RoundTrip(const Ctx& ctx, const Request& req) override {
    const std::string what = fmt::format("{} \"{}\"", method_word(req.method), req.url);
    // A context that has already ended fails here, before a handle is taken.
    if (auto e = ctx.err()) return fail(e->wrap(what));
    Handle handle = acquire();
    if (!handle.easy || !handle.multi) {
      handle.cleanup();
      return fail(what + ": cannot create a curl handle");
    }
    CURL* h = handle.easy;
    Response res;
    Exchange ex{&ctx, &res, false, req.max_body_bytes, false};
    ex.stream = req.stream.get();
    ex.handle = h;
    ex.last_bytes = std::chrono::steady_clock::now();
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Redirects are left to the Client, so that each hop goes through the transport chain.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s_.idle_connection_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s_.verify_tls ? 1L : 0L);
    // 2 demands that the certificate matches the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s_.verify_tls ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!s_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s_.user_agent.c_str());
    std::string proxy = s_.proxy_from_environment ? proxy_from_environment(req.url) : std::string();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" switches curl's own proxy lookup off
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      // The remaining time is cut to whole milliseconds, so 0.4 ms becomes 0. Curl reads 0 as no
      // limit at all, hence the failure here.
      if (ms <= 0) {
        release(handle);
        return fail(Error("context deadline exceeded", std::make_shared<platform::DeadlineExceeded>()).wrap(what));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    FileSource source;
    if (req.body_file) {
      source.body = req.body_file.get();
      source.file = std::fopen(req.body_file->path.c_str(), "rb");
      struct stat st {};
      if (!source.file || ::fstat(::fileno(source.file), &st) != 0) {
        release(handle);
        return fail(fmt::format("{}: the request body file could not be opened: {}", what, std::strerror(errno)));
      }
      // Announced as the content length, so on_read has to deliver exactly this much: a head and
      // tail of 1 byte each around 200000 bytes make 200002.
      const auto total = static_cast<curl_off_t>(req.body_file->head.size() + req.body_file->tail.size()) +
                         static_cast<curl_off_t>(st.st_size);
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // CURLOPT_POST makes curl send a body; this puts the real method word in place of POST.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, total);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      bool with_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
      if (with_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // Curl keeps this pointer and copies nothing, so the request must outlive the transfer.
        // The explicit size lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
    }
    // The list is built after the last early return, so the returns above have nothing to free.
    bool has_ct = false;
    for (const auto& [k, v] : req.headers) {
      if (http::message::iequals(k, "Content-Type")) has_ct = true;
      // Curl takes "Name:" as an order to drop the header; "Name;" sends it with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Stops curl from asking for "100 Continue" and waiting for it before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    // Without this curl would label a body as a web form by default.
    if (!has_ct) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    // Progress calls are off by default, and without them on_progress would not run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

    CURLcode rc = perform(handle, ctx, ex);
    // The list must last until the transfer has ended; curl does not copy it.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      // Taken before the release, whose reset makes the handle forget errbuf.
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      release(handle);
      // The recorded causes come before the general codes. A failed file read and an expired idle
      // time also end as CURLE_ABORTED_BY_CALLBACK, so testing that code first would report them
      // as a cancellation.
      if (ex.stream_error) return fail(ex.stream_error->wrap(what));
      if (source.read_failed) return fail(what + ": the request body file could not be read");
      if (ex.idle_expired) {
        auto payload = std::make_shared<AnswerIdle>(ex.stream->idle);
        return fail(Error(payload->text(), payload).wrap(what));
      }
      if (ex.too_large) {
        auto payload = std::make_shared<BodyTooLarge>(ex.max_body);
        return fail(Error(payload->text(), payload).wrap(what));
      }
      if (ex.stopped || rc == CURLE_ABORTED_BY_CALLBACK) {
        return fail(Error("context canceled", std::make_shared<platform::ContextCanceled>()).wrap(what));
      }
      // The connect time-out ends with the same code, so the clock decides: 30 s into a 120 s
      // deadline this is a plain error. The 5 ms allow for curl firing slightly early, as its
      // limit was rounded down.
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline() &&
          std::chrono::steady_clock::now() >= *ctx.deadline() - std::chrono::milliseconds(5)) {
        return fail(Error("context deadline exceeded (Client.Timeout exceeded) " + text,
                          std::make_shared<platform::DeadlineExceeded>())
                        .wrap(what));
      }
      return fail(fmt::format("{}: {}", what, text));
    }
    // An answer without body does not reach on_body, so its head goes out here.
    if (ex.stream && !ex.head_sent) {
      if (auto st = send_head(ex); !st) {
        release(handle);
        return fail(st.error().wrap(what));
      }
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
    curl_off_t ttfb = 0;
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &ttfb);
    res.duration = std::chrono::microseconds(ttfb);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    // The string belongs to the handle and has to be copied before the release.
    res.url = eff ? eff : req.url;
    release(handle);
    return res;
  }

 private:
  // An easy handle with a multi handle of its own: the multi handle keeps the handle's connections between
  // calls, and its poll can be woken at once when the caller's context is cancelled (curl calls the
  // progress function only about once a second while an answer is awaited).
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The easy handle goes first, then the multi handle that holds its connections. Cleared
    // pointers make a second call harmless.
    void cleanup() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      easy = nullptr;
      multi = nullptr;
    }
  };

  // Runs the transfer to its end, or until the context is cancelled (then it is aborted and its connection
  // closed).
  static CURLcode perform(const Handle& h, const Ctx& ctx, Exchange& ex) {
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // Runs at once if the stop was already requested. Its destructor waits for a running callback,
    // so no wake-up can reach the multi handle after this function has returned it.
    std::stop_callback wake(ctx.stop_token(), [m = h.multi] { curl_multi_wakeup(m); });
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // Stands if curl reports no result for this handle.
        rc = CURLE_FAILED_INIT;
        while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) rc = m->data.result;
        }
        break;
      }
      if (ctx.stop_token().stop_requested()) {
        ex.stopped = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // curl wakes earlier for its own timers (the time-outs among them).
      if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    // Needed on all ways out of the loop: the handle must be detached before it can be reset,
    // pooled and added again.
    curl_multi_remove_handle(h.multi, h.easy);
    return rc;
  }

  // Takes the handle released last, whose connections are the most likely to be still open. New
  // handles are created outside the lock.
  Handle acquire() {
    {
      std::lock_guard l(m_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return Handle{curl_easy_init(), curl_multi_init()};
  }
  void release(Handle& h) {
    // Clears the options and with them the pointers to RoundTrip's locals, but keeps the open
    // connections for reuse.
    curl_easy_reset(h.easy);
    std::lock_guard l(m_);
    // The limit counts pooled handle pairs; with 0, each pair is closed after its exchange.
    if (idle_.size() < s_.max_idle_connections) {
      idle_.push_back(h);
      return;
    }
    h.cleanup();
  }

  ClientSettings s_;
  std::mutex m_;
  // Guarded by m_. Pairs in use are not listed here, so the destructor closes just the idle ones.
  std::vector<Handle> idle_;
};

}  // namespace

TransportPtr new_curl_transport(const ClientSettings& settings) { return std::make_shared<CurlTransport>(settings); }

}  // namespace tools::http_client
