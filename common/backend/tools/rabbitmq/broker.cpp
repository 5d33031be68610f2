/*
 * Runs an AMQP client connection on a dedicated I/O thread, which owns the rabbitmq-c connection
 * state once login is done because the library does no locking of its own. Callers wrap their
 * operations as commands on a mutex-guarded queue and wait for a completion; unconfirmed publishes
 * and queued acks normally return at once. The I/O thread alternates between running commands and
 * reading frames: deliveries go into a stream that a consumer thread pops, and broker confirms
 * complete the publishes waiting on them. A failure marks the connection dead, after which the
 * loop exits and teardown releases waiters, closes streams and sends the close notices.
 */
#include "common/backend/tools/rabbitmq/broker.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tools::rabbitmq {

using tools::platform::fail;

// ---- DeliveryStream ----

void DeliveryStream::push(Delivery d) {
  std::lock_guard lock(m_);
  // A delivery arriving after close() is dropped, so the stream can only shrink once closed.
  if (closed_) return;
  bool was_empty = q_.empty();
  q_.push_back(std::move(d));
  // size_ mirrors q_.size() so that pop() can spin without taking the lock; the decisions
  // themselves are made on q_ under m_.
  size_.store(q_.size(), std::memory_order_release);
  if (was_empty) cv_.notify_one();  // the consumer waits only on an empty stream
}
void DeliveryStream::close() {
  std::lock_guard lock(m_);
  // Queued deliveries stay in place: consumers drain them first and get nullopt only afterwards.
  closed_ = true;
  cv_.notify_all();
}
std::optional<Delivery> DeliveryStream::pop(std::stop_token st) {
  // A short spin before sleeping: under a steady stream the next delivery is microseconds away.
  for (int i = 0; i < 2000 && size_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lock(m_);
  // Wakes on a delivery, on close() or on a stop request. The predicate is checked under the lock,
  // so a push that happened during the spin is not missed.
  cv_.wait(lock, st, [&] { return closed_ || !q_.empty(); });
  // Empty here means closed and drained, or stopped. If a stop arrives while deliveries are
  // queued, one is still handed out.
  if (q_.empty()) return std::nullopt;
  Delivery d = std::move(q_.front());
  q_.pop_front();
  size_.store(q_.size(), std::memory_order_release);
  return d;
}
std::optional<Delivery> DeliveryStream::pop_for(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  // Unlike pop(), this neither spins nor takes a stop token. An empty result may mean a timeout as
  // well as a closed stream, and closed() tells the two apart.
  cv_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  Delivery out = std::move(q_.front());
  q_.pop_front();
  size_.store(q_.size(), std::memory_order_release);
  return out;
}
bool DeliveryStream::closed() const {
  std::lock_guard lock(m_);
  // Reports true only once the backlog is drained, so a consumer looping until closed() does not
  // lose queued deliveries.
  return closed_ && q_.empty();
}

// ---- DialConfig ----

namespace {
// Turns %XX into the byte it names and copies everything else unchanged, including a '%' without
// two hex digits after it. For example "a%40b" gives "a@b", while "50%" stays "50%".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char is needed because isxdigit is undefined for negative values, which
    // a plain char above 127 can be.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment skips the '%'.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

Result<DialConfig> DialConfig::from_url(const std::string& url) {
  DialConfig c;
  std::string_view u(url);
  if (!u.starts_with("amqp://")) return fail("AMQP scheme must be amqp");
  u.remove_prefix(7);
  auto slash = u.find('/');
  // Without a slash, find gives npos and substr returns the whole rest, so the authority needs no
  // special case.
  std::string_view authority = u.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : u.substr(slash + 1);
  // The last '@' ends the credentials, so a password may contain an unencoded '@'.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first ':' separates user from password, so further colons belong to the password.
    auto colon = cred.find(':');
    c.user = percent_decode(cred.substr(0, colon));
    c.password = colon == std::string_view::npos ? "" : percent_decode(cred.substr(colon + 1));
  }
  // Searched only after the credentials are cut off; otherwise the colon in "user:password" could
  // be taken for the port separator.
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string port(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    try {
      c.port = port.empty() ? 5672 : std::stoi(port);
    } catch (...) {
      return fail("AMQP URL has an invalid port");
    }
  }
  if (authority.empty()) return fail("AMQP URL has no host");
  c.host = std::string(authority);
  // No path, or a bare trailing slash, selects the default vhost "/". The same vhost can be
  // written explicitly as "%2F".
  c.vhost = path.empty() ? "/" : percent_decode(path);
  return c;
}

std::string DialConfig::redacted() const {
  // Meant for messages and logs: the password is replaced by a fixed mask, so not even its length
  // shows. The default vhost prints as an empty path, matching what from_url accepts.
  return fmt::format("amqp://{}:***@{}:{}/{}", user, host, port, vhost == "/" ? "" : vhost);
}

// ---- field tables ----

namespace {

// Owns the memory behind the raw pointers in the library's structs. Deques are used because
// appending to one does not move its existing elements, so pointers handed out earlier stay valid
// while nested values add more. A builder must live until the library call that uses its output
// has returned.
struct TableBuilder {
  std::deque<std::string> strings;
  std::deque<std::vector<amqp_table_entry_t>> entries;
  std::deque<std::vector<amqp_field_value_t>> arrays;

  amqp_bytes_t bytes(const std::string& s) {
    // Copies the text, so callers may pass temporaries. The pointer is taken from the stored copy,
    // since a short string keeps its characters inside the string object itself.
    strings.push_back(s);
    amqp_bytes_t b;
    b.len = strings.back().size();
    b.bytes = strings.back().data();
    return b;
  }
  // Maps a JSON value to an AMQP field, recursing through table() for objects and through itself
  // for arrays. Integers go out as 64-bit signed whatever their size, and null becomes a void
  // field.
  amqp_field_value_t value(const nlohmann::json& v) {
    amqp_field_value_t f{};
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        f.kind = AMQP_FIELD_KIND_BOOLEAN;
        f.value.boolean = v.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
        f.kind = AMQP_FIELD_KIND_I64;
        f.value.i64 = v.get<int64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        f.kind = AMQP_FIELD_KIND_F64;
        f.value.f64 = v.get<double>();
        break;
      case nlohmann::json::value_t::string:
        f.kind = AMQP_FIELD_KIND_UTF8;
        f.value.bytes = bytes(v.get<std::string>());
        break;
      case nlohmann::json::value_t::object:
        f.kind = AMQP_FIELD_KIND_TABLE;
        f.value.table = table(v);
        break;
      case nlohmann::json::value_t::array: {
        arrays.emplace_back();
        // This reference survives the recursive calls below, which may append further arrays to
        // the same deque.
        auto& a = arrays.back();
        for (auto& x : v) a.push_back(value(x));
        f.kind = AMQP_FIELD_KIND_ARRAY;
        f.value.array.num_entries = static_cast<int>(a.size());
        // Taken after the last push_back, because growing the vector moves its buffer.
        f.value.array.entries = a.data();
        break;
      }
      default: f.kind = AMQP_FIELD_KIND_VOID; break;
    }
    return f;
  }
  amqp_table_t table(const nlohmann::json& t) {
    // Null or non-object arguments count as "no arguments", so callers can pass a default JSON
    // value.
    if (!t.is_object() || t.empty()) return amqp_empty_table;
    entries.emplace_back();
    auto& e = entries.back();
    for (auto it = t.begin(); it != t.end(); ++it) {
      amqp_table_entry_t en;
      en.key = bytes(it.key());
      en.value = value(it.value());
      e.push_back(en);
    }
    amqp_table_t out;
    out.num_entries = static_cast<int>(e.size());
    // As with arrays, the entry pointer is taken once the vector has stopped growing.
    out.entries = e.data();
    return out;
  }
};

// Makes an owned copy using the explicit length, since AMQP strings are not null-terminated. The
// copy matters: decoded frames live in library buffers that read_frames later releases.
std::string str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Declared ahead because tables and fields nest, so the two functions call each other.
nlohmann::json from_field(const amqp_field_value_t& f);
nlohmann::json from_table(const amqp_table_t& t) {
  nlohmann::json o = nlohmann::json::object();
  for (int i = 0; i < t.num_entries; ++i) o[str(t.entries[i].key)] = from_field(t.entries[i].value);
  return o;
}
nlohmann::json from_field(const amqp_field_value_t& f) {
  switch (f.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return static_cast<bool>(f.value.boolean);
    case AMQP_FIELD_KIND_I8: return f.value.i8;
    case AMQP_FIELD_KIND_U8: return f.value.u8;
    case AMQP_FIELD_KIND_I16: return f.value.i16;
    case AMQP_FIELD_KIND_U16: return f.value.u16;
    case AMQP_FIELD_KIND_I32: return f.value.i32;
    case AMQP_FIELD_KIND_U32: return f.value.u32;
    case AMQP_FIELD_KIND_I64: return f.value.i64;
    case AMQP_FIELD_KIND_U64: return f.value.u64;
    // A timestamp comes back as a plain number of seconds, so converting it to JSON loses the
    // distinction from an integer.
    case AMQP_FIELD_KIND_TIMESTAMP: return f.value.u64;
    case AMQP_FIELD_KIND_F32: return f.value.f32;
    case AMQP_FIELD_KIND_F64: return f.value.f64;
    case AMQP_FIELD_KIND_DECIMAL: return f.value.decimal.value;
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return str(f.value.bytes);
    case AMQP_FIELD_KIND_TABLE: return from_table(f.value.table);
    case AMQP_FIELD_KIND_ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      for (int i = 0; i < f.value.array.num_entries; ++i) a.push_back(from_field(f.value.array.entries[i]));
      return a;
    }
    // Void fields and kinds not handled above become JSON null.
    default: return nullptr;
  }
}

// Has the same shape as the texts server_error builds, so a closed channel reads alike whether the
// broker reported it or it was noticed locally.
Error closed_error() { return Error("Exception (504) Reason: \"channel/connection is not open\""); }

// Formats the close method the broker sent in place of a reply, for example code 404 as: Exception
// (404) Reason: "...". The text is copied out, so the error does not depend on the decoded frame.
Error server_error(const amqp_rpc_reply_t& r) {
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    return Error(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, str(m->reply_text)));
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    return Error(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, str(m->reply_text)));
  }
  return Error(fmt::format("unexpected server method 0x{:08x}", r.reply.id));
}

Error library_error(int code) { return Error(amqp_error_string2(code)); }

// ---- message properties, both ways ----
void read_properties(const amqp_basic_properties_t& p, Properties& d) {
  // A property counts only if its flag is set; without the flag the field in p is meaningless, and
  // d keeps its default.
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) d.Headers = from_table(p.headers);
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.ContentType = str(p.content_type);
  if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) d.ContentEncoding = str(p.content_encoding);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.DeliveryMode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) d.Priority = p.priority;
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) d.CorrelationId = str(p.correlation_id);
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) d.ReplyTo = str(p.reply_to);
  if (p._flags & AMQP_BASIC_EXPIRATION_FLAG) d.Expiration = str(p.expiration);
  if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) d.MessageId = str(p.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) d.Timestamp = static_cast<int64_t>(p.timestamp);
  if (p._flags & AMQP_BASIC_TYPE_FLAG) d.Type = str(p.type);
  if (p._flags & AMQP_BASIC_USER_ID_FLAG) d.UserId = str(p.user_id);
  if (p._flags & AMQP_BASIC_APP_ID_FLAG) d.AppId = str(p.app_id);
}

// The builder owns the bytes p points into; it must outlive the publish.
void write_properties(const Properties& msg, TableBuilder& tb, amqp_basic_properties_t& p) {
  // The flags tell the library which fields to send, so each field below is set together with its
  // flag.
  p._flags = 0;
  if (msg.Headers.is_object() && !msg.Headers.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers = tb.table(msg.Headers);
  }
  auto text = [&](const std::string& v, amqp_flags_t flag, amqp_bytes_t& field) {
    // Empty text means "not set" and leaves the property off the wire.
    if (v.empty()) return;
    p._flags |= flag;
    field = tb.bytes(v);
  };
  text(msg.ContentType, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  text(msg.ContentEncoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  text(msg.CorrelationId, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  text(msg.ReplyTo, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  text(msg.Expiration, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  text(msg.MessageId, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  text(msg.Type, AMQP_BASIC_TYPE_FLAG, p.type);
  text(msg.UserId, AMQP_BASIC_USER_ID_FLAG, p.user_id);
  text(msg.AppId, AMQP_BASIC_APP_ID_FLAG, p.app_id);
  // Zero is treated as unset for the delivery mode and for the priority below, so an explicit
  // priority of 0 is simply left out.
  if (msg.DeliveryMode) {
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = msg.DeliveryMode;
  }
  if (msg.Priority) {
    p._flags |= AMQP_BASIC_PRIORITY_FLAG;
    p.priority = msg.Priority;
  }
  if (msg.Timestamp) {
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    // The dereference shows that Timestamp is optional, so a timestamp of 0 can be sent, unlike a
    // zero priority.
    p.timestamp = static_cast<uint64_t>(*msg.Timestamp);
  }
}

}  // namespace

// ---- the I/O thread ----

namespace {
// A one-shot result slot for a single waiter: complete() is called by the I/O thread and wait() by
// the caller.
struct Completion {
  std::atomic<int> done{0};
  Status status;
  void complete(Status s) {
    // The status is written before the release store. A waiter that sees done set through its
    // acquire load therefore also sees the finished status.
    status = std::move(s);
    done.store(1, std::memory_order_release);
    done.notify_one();
  }
  void wait() {
    // A short spin first: most commands finish within microseconds, and a futex sleep costs more.
    for (int i = 0; i < 4000; ++i) {
      if (done.load(std::memory_order_acquire)) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    while (!done.load(std::memory_order_acquire)) done.wait(0, std::memory_order_acquire);
  }
};

// Shared by the waiting caller and the I/O thread, so completing never touches a finished waiter's stack.
using CompletionPtr = std::shared_ptr<Completion>;

// One unit of work for the I/O thread; fn runs there and may use the library connection directly.
struct Command {
  std::function<Status()> fn;
  CompletionPtr c;  // empty: nobody waits
};

struct ChannelState {
  std::shared_ptr<std::atomic<bool>> closed_flag;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  bool confirm = false;
  // The broker numbers confirmed publishes per channel from 1 and does not send the number with
  // the publish, so both sides must count the same messages.
  uint64_t next_seq = 1;
  // Publishes still awaiting a confirm, by sequence number. Ordering by number is what lets a
  // "multiple" confirm release a whole prefix.
  std::map<uint64_t, CompletionPtr> pending;
};
}  // namespace

struct BrokerConnection::Impl {
  amqp_connection_state_t conn = nullptr;
  int fd = -1;
  int wake_fd = -1;
  std::jthread io;

  // Guards q and accepting together, so that a command is either queued before shutdown takes the
  // queue or refused.
  std::mutex qm;
  std::deque<Command> q;
  bool accepting = true;
  // Lets the I/O thread look for work without locking; it is set under qm after a push and cleared
  // under qm when the queue is taken.
  std::atomic<bool> has_cmd{false};
  std::atomic<bool> sleeping{false};
  int poll_ms = 1000;  // longest sleep of the I/O thread: a quarter of the heartbeat, at most a second

  // I/O-thread state.
  bool dead = false;
  // Why the connection ended. It stays empty after a close requested by this side, and that is how
  // close listeners tell the two apart.
  std::optional<Error> end_error;
  std::map<uint16_t, ChannelState> channels;
  // Numbering starts at 1 because AMQP reserves channel 0 for the connection itself.
  uint16_t next_channel = 1;
  int channel_max = 2047;
  CompletionPtr parked;  // set by a publish in confirm mode: the command completes later

  // Close notices.
  std::mutex cm;
  // Guarded by cm along with final_error and close_rx, so a listener is either registered before
  // the end or told the outcome directly.
  bool ended = false;
  std::optional<Error> final_error;
  std::vector<std::shared_ptr<OneShot<std::optional<Error>>>> close_rx;
  std::atomic<bool> closed{false};
  std::atomic<bool> blocked{false};
  std::string local;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    // Skips the system call while the I/O thread is awake, since it checks has_cmd before
    // sleeping. Callers must set has_cmd before coming here; loop() relies on that order.
    if (sleeping.load()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
  }

  // Posts fn to the I/O thread; waits for its outcome unless detached.
  Status call(std::function<Status()> fn) {
    // Must not be called from the I/O thread, which would then wait for itself. Because the caller
    // blocks until the command is done, fn may capture its locals by reference.
    auto c = std::make_shared<Completion>();
    {
      std::lock_guard lock(qm);
      if (!accepting) return fail(closed_error());
      q.push_back(Command{std::move(fn), c});
      has_cmd.store(true);
    }
    wake();
    c->wait();
    return std::move(c->status);
  }
  // Queues fn without waiting for it; false when the connection no longer takes commands.
  bool post_detached(std::function<Status()> fn) {
    {
      // With no waiting caller, fn must own copies of what it uses, and the status it returns is
      // discarded.
      std::lock_guard lock(qm);
      if (!accepting) return false;
      q.push_back(Command{std::move(fn), nullptr});
      has_cmd.store(true);
    }
    wake();
    return true;
  }
  // Publishes queued without a waiting caller (see Channel::publish).
  static constexpr int kPipelined = 1024;
  std::atomic<int> pipelined{0};

  // Only records the end; the first error wins, so later failures caused by it do not hide the
  // cause. The teardown happens in finish(), once loop() notices dead.
  void die(Error e) {
    if (dead) return;
    dead = true;
    end_error = std::move(e);
  }

  // The outcome of the last synchronous method on channel ch; handles the broker closing ch or the
  // connection.
  Status check(uint16_t ch, const char* what) {
    // Call this right after the synchronous method, before another one replaces the stored reply.
    // It may erase the channel's state, so a ChannelState pointer obtained earlier must be looked
    // up again afterwards.
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL: return {};
      case AMQP_RESPONSE_SERVER_EXCEPTION: {
        Error e = server_error(r);
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_channel_close_ok_t ok{};
          // The protocol requires the close to be acknowledged before the channel number can be
          // used again. Other channels on the connection carry on.
          amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channel_closed(ch, e);
        } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          die(e);
        }
        return fail(e);
      }
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        Error e = library_error(r.library_error);
        // Includes a reply that timed out: a late answer could be mistaken for that of a later
        // command, so the whole connection is given up.
        die(e);
        return fail(Error(fmt::format("{}: {}", what, e.what())));
      }
      default: {
        Error e("no reply from the broker");
        die(e);
        return fail(e);
      }
    }
  }

  void channel_closed(uint16_t ch, const Error& why) {
    auto it = channels.find(ch);
    if (it == channels.end()) return;
    // The flag is set before anyone is woken, so a consumer or publisher released below already
    // sees the channel as closed.
    if (it->second.closed_flag) it->second.closed_flag->store(true, std::memory_order_release);
    for (auto& [tag, s] : it->second.consumers) s->close();
    // Publishes without a confirm would otherwise wait forever. They fail with the reason for
    // closing, though the broker may have taken some of them.
    for (auto& [seq, c] : it->second.pending) c->complete(fail(why));
    channels.erase(it);
  }

  // Gives null when the connection is dead or the channel is gone. The pointer stays valid while
  // other channels are added, but not past channel_closed() for this one.
  ChannelState* live(uint16_t ch) {
    if (dead) return nullptr;
    auto it = channels.find(ch);
    return it == channels.end() ? nullptr : &it->second;
  }

  void run_commands() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(qm);
      // Cleared under the same lock as the swap, so a command posted afterwards sets it again and
      // is not overlooked.
      has_cmd.store(false);
      // Takes the whole queue at once and runs it without the lock, so callers can keep posting
      // meanwhile and commands still run in order.
      batch.swap(q);
    }
    for (auto& cmd : batch) {
      Status s;
      parked = nullptr;
      // Checked for each command, because an earlier one in the same batch may have ended the
      // connection.
      if (dead) {
        s = fail(closed_error());
      } else {
        try {
          parked = nullptr;
          // Makes the caller's completion reachable for write_publish, which may keep it until the
          // confirm arrives.
          current = cmd.c;
          s = cmd.fn();
        } catch (const std::exception& ex) {
          // An exception is turned into a failed status here; if it escaped, the I/O thread would
          // end and its waiters would hang.
          s = fail(ex.what());
        }
        current = nullptr;
      }
      // A parked completion belongs to the channel's pending map now, and completing it here would
      // report success before the broker's confirm.
      if (cmd.c && parked != cmd.c) cmd.c->complete(std::move(s));
    }
  }
  CompletionPtr current;

  void dispatch(amqp_envelope_t& env) {
    auto* st = live(env.channel);
    // A delivery for a channel or consumer that has just gone is dropped here without an ack.
    if (!st) return;
    auto it = st->consumers.find(str(env.consumer_tag));
    if (it == st->consumers.end()) return;
    // Copies everything out of the envelope, since read_frames destroys it as soon as this
    // returns.
    Delivery d;
    d.Exchange = str(env.exchange);
    d.RoutingKey = str(env.routing_key);
    d.ConsumerTag = str(env.consumer_tag);
    d.DeliveryTag = env.delivery_tag;
    d.Redelivered = env.redelivered;
    read_properties(env.message.properties, d);
    d.Body = str(env.message.body);
    it->second->push(std::move(d));
  }

  void confirm(uint16_t ch, uint64_t tag, bool multiple, bool ok) {
    auto* st = live(ch);
    if (!st) return;
    auto complete = [&](const CompletionPtr& c) {
      if (ok) c->complete({});
      else c->complete(fail("the broker refused the message (basic.nack)"));
    };
    if (multiple) {
      // A "multiple" confirm covers each number up to the tag. With 3, 4 and 6 pending, tag 5
      // releases 3 and 4 and leaves 6.
      while (!st->pending.empty() && st->pending.begin()->first <= tag) {
        complete(st->pending.begin()->second);
        st->pending.erase(st->pending.begin());
      }
    } else if (auto it = st->pending.find(tag); it != st->pending.end()) {
      complete(it->second);
      st->pending.erase(it);
    }
  }

  // Handles what arrives between deliveries. Frames that are not methods, such as heartbeats, need
  // no action here.
  void handle_frame(const amqp_frame_t& f) {
    if (f.frame_type != AMQP_FRAME_METHOD) return;
    const auto& m = f.payload.method;
    switch (m.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* a = static_cast<amqp_basic_ack_t*>(m.decoded);
        confirm(f.channel, a->delivery_tag, a->multiple, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* a = static_cast<amqp_basic_nack_t*>(m.decoded);
        confirm(f.channel, a->delivery_tag, a->multiple, false);
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t msg;
        // The returned message follows as content frames, which must be read off or they would be
        // taken for the next thing on the channel. The content is then discarded and the publisher
        // is not told.
        amqp_rpc_reply_t r = amqp_read_message(conn, f.channel, &msg, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) die(library_error(r.library_error));
        else amqp_destroy_message(&msg);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
        Error e(fmt::format("Exception ({}) Reason: \"{}\"", c->reply_code, str(c->reply_text)));
        amqp_channel_close_ok_t ok{};
        // Reached when the broker closes a channel between commands; check() covers the case where
        // the close replaces a reply.
        amqp_send_method(conn, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed(f.channel, e);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
        Error e(fmt::format("Exception ({}) Reason: \"{}\"", c->reply_code, str(c->reply_text)));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        die(e);
        break;
      }
      // The broker cancels a consumer itself, for example when its queue is deleted. Closing the
      // stream lets the reader drain what is left and then stop.
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
        if (auto* st = live(f.channel)) {
          auto it = st->consumers.find(str(c->consumer_tag));
          if (it != st->consumers.end()) {
            it->second->close();
            st->consumers.erase(it);
          }
        }
        break;
      }
      // The broker sends these two only because open() announces the "connection.blocked"
      // capability.
      case AMQP_CONNECTION_BLOCKED_METHOD: blocked.store(true); break;
      case AMQP_CONNECTION_UNBLOCKED_METHOD: blocked.store(false); break;
      default: break;
    }
  }

  // Reads what has arrived, at most max frames; returns how many were handled.
  int read_frames(int max) {
    int n = 0;
    timeval zero{0, 0};
    while (n < max && !dead) {
      // Lets the library reuse its frame memory; text decoded from earlier frames must have been
      // copied by now.
      amqp_maybe_release_buffers(conn);
      amqp_envelope_t env;
      // The zero timeout makes this a poll: it returns a complete delivery if one can be read, and
      // otherwise reports a timeout.
      amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        dispatch(env);
        amqp_destroy_envelope(&env);
        ++n;
        if (has_cmd.load(std::memory_order_relaxed)) break;  // acks and publishes go first
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        if (r.library_error == AMQP_STATUS_TIMEOUT) break;
        if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
          // This status means the next frame is not a delivery. The library keeps that frame
          // queued, so it has to be fetched and handled separately before deliveries can go on.
          amqp_frame_t f;
          int s = amqp_simple_wait_frame_noblock(conn, &f, &zero);
          if (s == AMQP_STATUS_TIMEOUT) break;
          if (s != AMQP_STATUS_OK) {
            die(library_error(s));
            break;
          }
          handle_frame(f);
          ++n;
          continue;
        }
        die(library_error(r.library_error));
        break;
      }
      die(Error("unexpected reply while reading deliveries"));
      break;
    }
    return n;
  }

  void loop() {
    while (true) {
      run_commands();
      if (dead) break;
      // The cap returns control to run_commands() regularly, so a flood of frames cannot starve
      // the callers.
      int n = read_frames(256);
      if (dead) break;
      if (n > 0 || has_cmd.load()) continue;
      // A short watch for the next command (a caller waiting on a reply usually sends one within
      // microseconds), counted in pause instructions, not clock reads.
      for (int i = 0; i < 512 && !has_cmd.load(std::memory_order_relaxed); ++i) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
      if (has_cmd.load()) continue;
      // The order matters: this thread sets sleeping and then checks has_cmd, while a poster sets
      // has_cmd and then checks sleeping. With sequentially consistent atomics at least one side
      // sees the other, so a command cannot be left waiting through a full sleep.
      sleeping.store(true);
      // Data the library has already read from the socket no longer makes fd readable, so sleeping
      // with some buffered would delay it until the next wake-up.
      if (!has_cmd.load() && !amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) {
        // Sleeps until the broker sends, a command is posted, or a heartbeat falls due: the library
        // writes and checks heartbeats when frames are read, which the next turn does.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        ::poll(fds, 2, poll_ms);
        if (fds[1].revents & POLLIN) {
          uint64_t v;
          // Resets the eventfd counter; left non-zero, it would make the next poll return at once.
          [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
        }
      }
      sleeping.store(false);
    }
    finish();
  }

  // Runs once, on the I/O thread, after the loop ends.
  void finish() {
    std::deque<Command> rest;
    {
      std::lock_guard lock(qm);
      // Refusing commands and taking the remainder under one lock means that no command can slip
      // in behind the final sweep.
      accepting = false;
      rest.swap(q);
    }
    // Pending publishes get the real cause if there is one, while commands that never ran get the
    // plain "not open" error.
    Error e = end_error ? *end_error : closed_error();
    for (auto& cmd : rest)
      if (cmd.c) cmd.c->complete(fail(closed_error()));
    for (auto it = channels.begin(); it != channels.end();) {
      // channel_closed() erases the entry, so the id is copied and the iterator moved on first.
      uint16_t id = it->first;
      ++it;
      channel_closed(id, e);
    }
    amqp_destroy_connection(conn);
    conn = nullptr;
    // Set once the connection state is destroyed and before listeners are told, so a listener that
    // asks is_closed() gets true.
    closed.store(true);
    std::vector<std::shared_ptr<OneShot<std::optional<Error>>>> rx;
    {
      std::lock_guard lock(cm);
      ended = true;
      final_error = end_error;
      rx.swap(close_rx);
    }
    // Delivered without holding cm, so a listener that reacts by calling notify_close() does not
    // deadlock.
    for (auto& r : rx) {
      r->deliver(end_error);
      r->close();
    }
  }
};

BrokerConnection::BrokerConnection() : impl_(std::make_unique<Impl>()) {}

BrokerConnection::~BrokerConnection() {
  // The thread exists only if open() got as far as starting it; after a failed open there is
  // nothing to stop.
  if (impl_->io.joinable()) {
    (void)close();
    // Joining here is essential. Impl's destructor closes wake_fd, and the queue and mutexes are
    // destroyed before the jthread member, so its implicit join would come too late for a thread
    // still using them.
    impl_->io.join();
  }
}

// Connects and logs in on the caller's thread. The I/O thread starts as the last step, and from
// then on the library connection belongs to it.
Result<std::shared_ptr<BrokerConnection>> BrokerConnection::open(const DialConfig& cfg) {
  std::shared_ptr<BrokerConnection> bc(new BrokerConnection());
  bc->cfg_ = cfg;
  Impl& im = *bc->impl_;
  im.conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(im.conn);
  if (!sock) {
    amqp_destroy_connection(im.conn);
    return fail("amqp: cannot create a socket");
  }
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{static_cast<time_t>(cfg.connect_timeout.count() / 1000),
             static_cast<suseconds_t>((cfg.connect_timeout.count() % 1000) * 1000)};
  int s = amqp_socket_open_noblock(sock, cfg.host.c_str(), cfg.port, &tv);
  if (s != AMQP_STATUS_OK) {
    amqp_destroy_connection(im.conn);
    return fail(fmt::format("dial tcp {}:{}: {}", cfg.host, cfg.port, amqp_error_string2(s)));
  }
  // Must outlive the login call, which reads the client properties through pointers into it.
  TableBuilder tb;
  nlohmann::json props = {
      {"capabilities", {{"consumer_cancel_notify", true}, {"publisher_confirms", true}, {"connection.blocked", true}}}};
  if (!cfg.connection_name.empty()) props["connection_name"] = cfg.connection_name;
  amqp_table_t pt = tb.table(props);
  amqp_rpc_reply_t r = amqp_login_with_properties(im.conn, cfg.vhost.c_str(), 0, cfg.frame_max, cfg.heartbeat_seconds,
                                                  &pt, AMQP_SASL_METHOD_PLAIN, cfg.user.c_str(), cfg.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string why = r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION    ? server_error(r).what()
                      : r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(r.library_error)
                                                                        : "no reply";
    amqp_destroy_connection(im.conn);
    return fail(fmt::format("amqp login as {} on {}:{} failed: {}", cfg.user, cfg.host, cfg.port, why));
  }
  timeval rpc{30, 0};
  // Limits how long a command can wait for the broker's reply, and with it how long the commands
  // queued behind it are held up.
  amqp_set_rpc_timeout(im.conn, &rpc);
  // A negotiated value of 0 means "no limit", so a concrete bound is put in its place for the id
  // search in channel().
  im.channel_max = amqp_get_channel_max(im.conn) > 0 ? amqp_get_channel_max(im.conn) : 2047;
  im.fd = amqp_get_sockfd(im.conn);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Only IPv4 addresses are formatted; otherwise the local address stays empty.
  if (::getsockname(im.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    im.local = fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  // Non-blocking, so neither the write in wake() nor the read in loop() can stall.
  im.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Multiplying seconds by 250 gives a quarter of the interval in milliseconds: a heartbeat of 2 s
  // gives 500, and 60 s gives 15000, clamped to 1000. Without heartbeats the default stays.
  if (int hb = amqp_get_heartbeat(im.conn); hb > 0) im.poll_ms = std::clamp(hb * 250, 50, 1000);
  // Capturing the reference is enough, because the destructor joins this thread before Impl is
  // freed.
  im.io = std::jthread([&im] {
    pthread_setname_np(pthread_self(), "amqp-io");
    try {
      im.loop();
    } catch (...) {}
  });
  return bc;
}

Result<std::shared_ptr<Channel>> BrokerConnection::channel() {
  Impl& im = *impl_;
  std::shared_ptr<Channel> out;
  // The channel is given a shared pointer to the connection, which keeps the connection alive as
  // long as a channel is in use.
  auto self = shared_from_this();
  auto s = im.call([&]() -> Status {
    if (im.dead) return fail(closed_error());
    uint16_t id = 0;
    // Looks round-robin for a free id, so a number just released is not reused at once. With
    // channel_max 3 and next_channel 3, it tries 3, then 1, then 2, and gives up.
    for (int tries = 0; tries < im.channel_max; ++tries) {
      uint16_t cand = im.next_channel;
      im.next_channel = im.next_channel >= im.channel_max ? 1 : im.next_channel + 1;
      if (!im.channels.count(cand)) {
        id = cand;
        break;
      }
    }
    if (id == 0) return fail("amqp: no free channel id");
    amqp_channel_open(im.conn, id);
    auto st = im.check(id, "channel.open");
    if (!st) return st;
    out = std::make_shared<Channel>(self, id);
    // Registered only after the broker accepted the channel. Sharing the flag lets the I/O thread
    // mark the Channel object closed without holding a pointer to it.
    im.channels[id].closed_flag = out->closed_;
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status BrokerConnection::close() {
  Impl& im = *impl_;
  // Closing again is harmless and succeeds without posting a command.
  if (im.closed.load()) return {};
  return im.call([&]() -> Status {
    if (im.dead) return {};
    amqp_rpc_reply_t r = amqp_connection_close(im.conn, AMQP_REPLY_SUCCESS);
    im.dead = true;
    // Clears any recorded error, so listeners receive an empty value, which marks a requested
    // close. The loop sees dead after this batch and runs finish(), possibly after close() has
    // already returned.
    im.end_error.reset();
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail("amqp: connection.close got no clean answer");
    return {};
  });
}

bool BrokerConnection::is_closed() const { return impl_->closed.load() || impl_->dead; }
bool BrokerConnection::blocked() const { return impl_->blocked.load(); }
// Written before the I/O thread starts and not changed afterwards, so it needs no lock.
std::string BrokerConnection::local_addr() const { return impl_->local; }

void BrokerConnection::notify_close(std::shared_ptr<OneShot<std::optional<Error>>> rx) {
  std::unique_lock lock(impl_->cm);
  // The connection has already ended, so the listener gets the stored outcome now; finish() will
  // not run again to deliver it.
  if (impl_->ended) {
    auto e = impl_->final_error;
    lock.unlock();
    rx->deliver(e);
    rx->close();
    return;
  }
  impl_->close_rx.push_back(std::move(rx));
}

// ---- Channel operations ----

#define KV_CH_STATE()                                  \
  auto* st = im.live(id);                              \
  if (!st || is_closed()) return fail(closed_error()); \
  (void)st

// The pattern shared by the synchronous operations below: the command runs on the I/O thread,
// rechecks the channel there because it may have closed while queued, sends the method and reads
// its outcome with check().
Status Channel::exchange_declare(const ExchangeParams& p) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    amqp_exchange_declare(im.conn, id, tb.bytes(p.Name), tb.bytes(p.Kind), 0, p.Durable, p.AutoDelete, p.Internal,
                          tb.table(p.Args));
    return im.check(id, "exchange.declare");
  });
}

Status Channel::exchange_delete(const std::string& name) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    amqp_exchange_delete(im.conn, id, tb.bytes(name), 0);
    return im.check(id, "exchange.delete");
  });
}

Result<QueueInfo> Channel::declare_queue(const QueueParams& p, bool passive) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  QueueInfo qi;
  auto s = im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    auto* ok = amqp_queue_declare(im.conn, id, tb.bytes(p.Name), passive, p.Durable, p.Exclusive, p.AutoDelete,
                                  tb.table(p.Args));
    auto c = im.check(id, "queue.declare");
    if (!c) return c;
    // The name comes from the reply, because the broker picks one when asked to declare a queue
    // with an empty name.
    if (ok) qi = QueueInfo{str(ok->queue), ok->message_count, ok->consumer_count};
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return qi;
}

Result<QueueInfo> Channel::queue_declare(const QueueParams& p) { return declare_queue(p, false); }

Result<QueueInfo> Channel::queue_inspect(const std::string& name) {
  // A passive declare creates nothing and reports the counts. For a missing queue the broker
  // answers by closing the channel, so this Channel cannot be used after such a failure.
  return declare_queue(QueueParams{.Name = name}, true);
}

Status Channel::queue_bind(const std::string& queue, const std::string& key, const std::string& exchange,
                           const Table& args) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    amqp_queue_bind(im.conn, id, tb.bytes(queue), tb.bytes(exchange), tb.bytes(key), tb.table(args));
    return im.check(id, "queue.bind");
  });
}

Result<uint32_t> Channel::queue_purge(const std::string& name) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  uint32_t n = 0;
  auto s = im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    auto* ok = amqp_queue_purge(im.conn, id, tb.bytes(name));
    auto c = im.check(id, "queue.purge");
    if (c && ok) n = ok->message_count;
    return c;
  });
  if (!s) return std::unexpected(s.error());
  return n;
}

Status Channel::queue_delete(const std::string& name) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    // Both conditions, "if unused" and "if empty", are off, so the queue goes even with consumers
    // attached or messages in it.
    amqp_queue_delete(im.conn, id, tb.bytes(name), 0, 0);
    return im.check(id, "queue.delete");
  });
}

Status Channel::qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    // The library takes the size before the count, the reverse of this method's parameters.
    amqp_basic_qos(im.conn, id, prefetch_size, prefetch_count, global);
    return im.check(id, "basic.qos");
  });
}

Result<std::shared_ptr<DeliveryStream>> Channel::consume(const std::string& queue, const std::string& consumer_tag,
                                                         bool auto_ack, bool exclusive, bool no_local,
                                                         const Table& args) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  auto stream = std::make_shared<DeliveryStream>();
  auto s = im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    auto* ok = amqp_basic_consume(im.conn, id, tb.bytes(queue), tb.bytes(consumer_tag), no_local, auto_ack, exclusive,
                                  tb.table(args));
    auto c = im.check(id, "basic.consume");
    if (!c) return c;
    // The broker's reply carries the tag in force, which matters when the caller left it empty and
    // the broker generated one.
    std::string tag = ok ? str(ok->consumer_tag) : consumer_tag;
    // Registered within the same command, so no frame is dispatched between the broker's answer
    // and the stream being known.
    if (auto* live = im.live(id)) live->consumers[tag] = stream;
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return stream;
}

Result<std::optional<Delivery>> Channel::get(const std::string& queue, bool auto_ack) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  std::optional<Delivery> out;
  auto s = im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    amqp_rpc_reply_t r = amqp_basic_get(im.conn, id, tb.bytes(queue), auto_ack);
    auto c = im.check(id, "basic.get");
    if (!c) return c;
    // An empty queue is a success with no delivery, not an error.
    if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) return {};  // basic.get-empty
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Delivery d;
    // Copied before the content is read, which involves further library calls on the same channel.
    d.Exchange = str(ok->exchange);
    d.RoutingKey = str(ok->routing_key);
    d.DeliveryTag = ok->delivery_tag;
    d.Redelivered = ok->redelivered;
    amqp_message_t msg;
    amqp_rpc_reply_t m = amqp_read_message(im.conn, id, &msg, 0);
    if (m.reply_type != AMQP_RESPONSE_NORMAL) {
      Error e = m.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? library_error(m.library_error)
                                                                : Error("unexpected reply while reading a message");
      // A message that broke off halfway leaves the frame sequence unusable, so the connection is
      // ended rather than just this call.
      im.die(e);
      return fail(e);
    }
    read_properties(msg.properties, d);
    d.Body = str(msg.body);
    amqp_destroy_message(&msg);
    out = std::move(d);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status Channel::cancel(const std::string& consumer_tag) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  return im.call([&]() -> Status {
    KV_CH_STATE();
    TableBuilder tb;
    amqp_basic_cancel(im.conn, id, tb.bytes(consumer_tag));
    auto c = im.check(id, "basic.cancel");
    // Looked up again, since check() may have erased the channel. The stream closes even if the
    // cancel failed, and deliveries already queued in it can still be read.
    if (auto* live = im.live(id)) {
      auto it = live->consumers.find(consumer_tag);
      if (it != live->consumers.end()) {
        it->second->close();
        live->consumers.erase(it);
      }
    }
    return c;
  });
}

Status Channel::confirm_select() {
  auto& im = conn_->impl();
  uint16_t id = id_;
  auto s = im.call([&]() -> Status {
    KV_CH_STATE();
    amqp_confirm_select(im.conn, id);
    auto c = im.check(id, "confirm.select");
    if (c)
      if (auto* live = im.live(id)) live->confirm = true;
    return c;
  });
  // There are two flags for two threads: the channel state steers the I/O thread, and this atomic
  // tells publishers to wait. It is set only after the broker agreed.
  if (s) confirm_.store(true, std::memory_order_release);
  return s;
}

namespace {
// Writes one publish on the I/O thread: the library's status, the connection ended when it failed.
Status write_publish(BrokerConnection::Impl& im, uint16_t id, const std::string& exchange, const std::string& key,
                     bool mandatory, bool immediate, const Publishing& msg);
}  // namespace

Status Channel::publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Publishing& msg) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  if (is_closed()) return fail(closed_error());
  // Without confirm mode the broker answers nothing to a publish, so the caller need not wait for it to
  // be written: it is queued in order behind the commands before it, and the I/O thread writes what
  // queued up together. A bounded number wait; past that a publish waits for its turn, which holds a
  // fast producer back.
  const bool confirming = confirm_.load(std::memory_order_acquire);
  // fetch_add returns the old count, so with 1023 publishes queued this one takes the last slot,
  // and with 1024 it falls through to the blocking path.
  if (!confirming && im.pipelined.fetch_add(1, std::memory_order_acq_rel) < BrokerConnection::Impl::kPipelined) {
    // Captures copies, because the caller's arguments and even the Channel may be gone when this
    // runs; the shared closed flag stands in for the Channel.
    bool queued = im.post_detached([&im, id, closed = closed_, exchange, key, mandatory, immediate, msg]() -> Status {
      im.pipelined.fetch_sub(1, std::memory_order_acq_rel);
      if (closed->load(std::memory_order_acquire)) return fail(closed_error());
      return write_publish(im, id, exchange, key, mandatory, immediate, msg);
    });
    // Success here means queued, not written. A later write failure ends the connection instead of
    // reaching this caller.
    if (queued) return {};
    im.pipelined.fetch_sub(1, std::memory_order_acq_rel);
    return fail(closed_error());
  }
  // Gives back the slot claimed in the failed check above, as a waiting publish does not count
  // towards the limit.
  if (!confirming) im.pipelined.fetch_sub(1, std::memory_order_acq_rel);
  // In confirm mode this returns only when the broker acks or nacks the message or the channel
  // closes; otherwise it returns once the message is written.
  return im.call([&]() -> Status { return write_publish(im, id, exchange, key, mandatory, immediate, msg); });
}

namespace {
Status write_publish(BrokerConnection::Impl& im, uint16_t id, const std::string& exchange, const std::string& key,
                     bool mandatory, bool immediate, const Publishing& msg) {
  auto* st = im.live(id);
  if (!st) return fail(closed_error());
  TableBuilder tb;
  amqp_basic_properties_t p{};
  write_properties(msg, tb, p);
  // The body, exchange and key are not copied: they point into the arguments, which outlive the
  // call. The const_cast only fits the library's type.
  amqp_bytes_t body{msg.Body.size(), const_cast<char*>(msg.Body.data())};
  amqp_bytes_t ex{exchange.size(), const_cast<char*>(exchange.data())};
  amqp_bytes_t rk{key.size(), const_cast<char*>(key.data())};
  int r = amqp_basic_publish(im.conn, id, ex, rk, mandatory, immediate, &p, body);
  if (r != AMQP_STATUS_OK) {
    Error e = library_error(r);
    im.die(e);
    return fail(e);
  }
  // Hands the caller's completion to confirm(), and parked tells run_commands() not to complete it
  // now.
  if (st->confirm && im.current) {
    st->pending[st->next_seq] = im.current;
    im.parked = im.current;
  }
  // Counts a publish without a waiter too. One queued just before confirm mode came on but written
  // after it still uses a broker number, and skipping it would shift later confirms onto the wrong
  // messages.
  if (st->confirm) st->next_seq++;
  return {};
}
}  // namespace

// call(connection, channel id) gives the library's status.
template <class F>
Status Channel::settle(F&& call) {
  // The broker sends no reply to acks, nacks and rejects, so success means only that the method
  // was written. A bad tag shows up later, when the broker closes the channel.
  auto& im = conn_->impl();
  uint16_t id = id_;
  if (is_closed()) return fail(closed_error());
  return im.call([&]() -> Status {
    KV_CH_STATE();
    int r = call(im.conn, id);
    if (r != AMQP_STATUS_OK) {
      im.die(library_error(r));
      return fail(library_error(r));
    }
    return {};
  });
}

Status Channel::ack(uint64_t tag, bool multiple) {
  return settle([&](amqp_connection_state_t conn, uint16_t id) { return amqp_basic_ack(conn, id, tag, multiple); });
}

// For consumers that should not wait a round through the I/O thread per message: the ack is
// queued, and a write error ends the connection instead of being returned.
Status Channel::ack_queued(uint64_t tag) {
  auto& im = conn_->impl();
  uint16_t id = id_;
  if (is_closed() || im.closed.load()) return fail(closed_error());
  im.post_detached([&im, id, tag]() -> Status {
    if (!im.live(id)) return fail(closed_error());
    int r = amqp_basic_ack(im.conn, id, tag, 0);
    if (r != AMQP_STATUS_OK) im.die(library_error(r));
    return {};
  });
  return {};
}

Status Channel::nack(uint64_t tag, bool multiple, bool requeue) {
  return settle(
      [&](amqp_connection_state_t conn, uint16_t id) { return amqp_basic_nack(conn, id, tag, multiple, requeue); });
}

Status Channel::reject(uint64_t tag, bool requeue) {
  return settle([&](amqp_connection_state_t conn, uint16_t id) { return amqp_basic_reject(conn, id, tag, requeue); });
}

Status Channel::close() {
  auto& im = conn_->impl();
  uint16_t id = id_;
  if (is_closed()) return {};
  return im.call([&]() -> Status {
    if (!im.live(id)) return {};
    amqp_channel_close(im.conn, id, AMQP_REPLY_SUCCESS);
    auto c = im.check(id, "channel.close");
    // Needed after a clean close to end the streams and fail unconfirmed publishes. If check()
    // already dropped the channel, this finds nothing and does nothing.
    im.channel_closed(id, closed_error());
    return c;
  });
}

}  // namespace tools::rabbitmq
