/*
 * Carries a load's rows from a reader task to a pusher task and on to the manager. A reader adds
 * rows to a ChunkCutter, which encodes each at once and queues full chunks; the pusher sends them
 * in order, waiting for each answer. Word of a failed push or a stop goes back through the error
 * queue, which the cutter looks at after each row. The pusher settles how a load ends: when the
 * queue gives out before a last chunk, it sends an Error chunk itself.
 */
#include "common/backend/source-plugins/load.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/rpc_server.hpp"

namespace source_plugins {

void Log(const std::string& line) {
  std::string out = service::log_line(line);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::vector<DataItem> Chunk::rows() const {
  // An encoded chunk of no rows still holds its array header, so an empty Encoded means the rows,
  // if any, are in Data.
  if (Encoded.empty()) return Data;
  std::vector<DataItem> out;
  service::msgpack::Reader r(Encoded);
  service::codec::decode(r, out);
  return out;
}

Result<bool> PushChunk(service::core_client::CoreClient& client, const service::MsTransportLoadDataRequest& request,
                       Chunk chunk) {
  // Each chunk waits for the manager's answer at most the push cut-off.
  const auto ctx = tools::platform::Ctx().with_timeout(service::core_client::kPushAnswerTimeout);
  // Error is tested first, so a chunk that has both an error and encoded rows goes out as a
  // failure, without the rows.
  if (!chunk.Error && !chunk.Encoded.empty()) {
    // The push record (Token, Complete, Rows, ProgressTotal, ProgressCurrent) with the rows as encoded.
    auto conn = client.connection(request.Network, request.Address);
    if (!conn) return tools::platform::fail(conn.error());
    const std::string method = service::method_name(request.ServiceName, service::method::kPushData);
    auto raw = (*conn)->call_raw(ctx, method, [&](service::msgpack::Writer& w) {
      // The count must match the key and value pairs written below. The rows go in raw because
      // they already form one complete MessagePack array.
      w.map(5);
      w.str("Token");
      w.str(request.Token);
      w.str("Complete");
      w.boolean(chunk.Complete);
      w.str("Rows");
      w.raw(chunk.Encoded);
      w.str("ProgressTotal");
      if (chunk.ProgressTotal) w.int64(*chunk.ProgressTotal);
      else w.nil();
      w.str("ProgressCurrent");
      if (chunk.ProgressCurrent) w.int64(*chunk.ProgressCurrent);
      else w.nil();
    });
    if (!raw) return tools::platform::fail(raw.error());
    auto rep = service::codec::from_bytes<service::CoreTransportPushDataResponse>(*raw);
    if (!rep) return tools::platform::fail(fmt::format("rpc: decode reply of {}: {}", method, rep.error().what()));
    return rep->Stop;
  }
  if (!chunk.Error) {
    return client.PushData(ctx, request.Token, chunk.Complete, std::move(chunk.Data), chunk.ProgressTotal,
                           chunk.ProgressCurrent, request);
  }
  // The failure text goes in the chunk that ends the load (a peer without the field reads an empty chunk).
  service::CoreTransportPushDataRequest req;
  req.Token = request.Token;
  req.Complete = false;
  req.ProgressTotal = chunk.ProgressTotal;
  req.ProgressCurrent = chunk.ProgressCurrent;
  req.Error = std::move(chunk.Error);
  auto conn = client.connection(request.Network, request.Address);
  if (!conn) return tools::platform::fail(conn.error());
  auto rep = (*conn)->call<service::CoreTransportPushDataResponse>(
      ctx, service::method_name(request.ServiceName, service::method::kPushData), req);
  if (!rep) return tools::platform::fail(rep.error());
  return rep->Stop;
}

// A load takes two tasks, so 512 threads run both sides of at most 256 loads at once. With reject,
// a full queue makes submit fail, and Start can hand that on as the call's error.
LoadRunner::LoadRunner(Options options)
    : opt_(std::move(options)),
      tasks_({.name = opt_.name,
              .threads = 0,
              .max_threads = 512,
              .queue_capacity = 4096,
              .overflow = tools::platform::Executor::Overflow::reject}) {}

LoadRunner::~LoadRunner() { stop(); }

void LoadRunner::stop() {
  // The check lets stop() be called by the owner and then again by the destructor.
  if (!tasks_.stopped()) tasks_.stop(tools::platform::Executor::StopMode::drain);
}

void LoadRunner::wait_idle() {
  for (;;) {
    auto s = tasks_.stats();
    // A rejected or cancelled task does not complete, so all three counts are set against the
    // submitted one; otherwise the wait would not end after such a task.
    if (s.completed + s.rejected + s.cancelled >= s.submitted) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<bool> LoadRunner::push(const service::MsTransportLoadDataRequest& request, Chunk chunk) {
  return opt_.push ? opt_.push(request, std::move(chunk)) : PushChunk(core_, request, std::move(chunk));
}

namespace {

// What the reader's task tells the pusher about how the reader left.
struct ReaderEnd {
  // The lock is needed because a stop can make the pusher give up on the queue and read the
  // failure while the reader is still running.
  std::mutex mu;
  std::optional<std::string> failure;  // the reader threw
};

}  // namespace

Status LoadRunner::Start(std::shared_ptr<Reader> reader, service::MsTransportLoadDataRequest request,
                         std::function<void()> after_read) {
  // The tasks go on after Start has returned, so both hold shared ownership of the queues and the
  // end state, captured by value.
  auto chunks = std::make_shared<ChunkQueue>(kChunkQueueSize);
  auto errors = std::make_shared<ErrorQueue>(kErrorQueueSize);
  auto end = std::make_shared<ReaderEnd>();
  auto body = std::make_shared<service::MsTransportLoadDataRequest>(std::move(request));
  auto stop = tasks_.stop_token();
  auto read = [reader, chunks, errors, end, stop, after = std::move(after_read)] {
    try {
      reader->Read(*chunks, *errors, stop);
    } catch (const std::exception& e) {
      std::lock_guard l(end->mu);
      end->failure = e.what();
    } catch (...) {
      std::lock_guard l(end->mu);
      end->failure = "unknown exception";
    }
    // Closing comes after the failure is stored, so a pusher that finds the queue closed also
    // finds the reason. It comes before after_read, so slow clean-up does not hold back the end of
    // the load.
    chunks->close();
    if (after) {
      try {
        after();
      } catch (...) {  // the load is over; what closes the source must not take the task with it
      }
    }
  };
  auto pusher = [this, body, chunks, errors, end, stop] {
    bool ended = false;  // a push failed, the manager stopped the load, or the last chunk went out
    while (auto chunk = chunks->pop(stop)) {
      if (ended) continue;  // drained so the reader never waits for room
      // Read before the chunk is moved into push, which leaves it unspecified.
      const bool last = chunk->Complete || chunk->Error.has_value();
      auto pushed = push(*body, std::move(*chunk));
      if (!pushed) {
        if (last) Log("PushData request error: " + pushed.error().what());
        // try_push does not wait for room, so a reader that does not look at the error queue
        // cannot hold up the pusher.
        errors->try_push(pushed.error());
        ended = true;
      } else if (*pushed) {
        errors->try_push(Error(kStoppedByManager));
        ended = true;
      }
      if (last) ended = true;
    }
    if (ended) return;
    // The reader left without the load's last chunk (or the plug-in is stopping): the manager must not wait.
    std::string why;
    {
      std::lock_guard l(end->mu);
      // A reader that threw "bad row" gives "the load's reader failed: bad row"; one that just
      // returned gives kEndedEarly.
      why = end->failure ? kReaderFailed + *end->failure : std::string(kEndedEarly);
    }
    Log(why);
    Chunk failed;
    failed.Error = why;
    if (auto pushed = push(*body, std::move(failed)); !pushed) Log("PushData request error: " + pushed.error().what());
  };
  if (auto st = tasks_.submit(std::move(read)); !st) return tools::platform::fail(st.error());
  if (auto st = tasks_.submit(std::move(pusher)); !st) {
    // Without a pusher the reader must not wait for room in the queue.
    chunks->close();
    errors->try_push(st.error());
  }
  return {};
}

// Wraps the rows gathered in body_ into one MessagePack array and starts the next chunk. The
// header states in_chunk_, so that count has to equal the rows in body_. The 5 spare bytes are the
// longest array header, so adding it does not make the buffer grow.
Chunk ChunkCutter::take() {
  service::msgpack::Writer w;
  w.buffer().reserve(body_.size() + 5);
  w.array(static_cast<uint32_t>(in_chunk_));
  w.raw(body_);
  Chunk c;
  c.Encoded = w.take();
  c.EncodedRows = in_chunk_;
  c.ProgressTotal = progress_total_;
  c.ProgressCurrent = progress_current_;
  body_.clear();
  in_chunk_ = 0;
  return c;
}

bool ChunkCutter::add(DataItem row) {
  service::msgpack::Writer w;
  // Lends body_ to the writer so the row is appended behind the earlier ones without copying them;
  // the second swap takes the buffer back and has to come before take() reads it.
  std::swap(w.buffer(), body_);
  w.map(static_cast<uint32_t>(row.size()));
  for (const auto& [k, v] : row) {
    w.str(k);
    w.value(v);
  }
  std::swap(w.buffer(), body_);
  ++in_chunk_;
  ++total_;
  // One report from the pusher is enough to end the load. The row just added stays in body_ and is
  // not sent, as the caller returns without finish().
  if (errors_.try_pop()) return false;
  if (in_chunk_ < limit_) return true;
  // Waits while the queue is full, which holds the source to the pusher's pace. With limit 1000,
  // 2500 rows leave here as two chunks and finish() sends the other 500; with 2000 rows finish()
  // sends an empty last chunk.
  return chunks_.push(take(), stop_);
}

void ChunkCutter::finish() {
  Chunk c = take();
  c.Complete = true;
  chunks_.push(std::move(c), stop_);
}

// Chunks already queued still go out before this one. It is built without take(), so Encoded stays
// empty and the chunk holds no rows.
void ChunkCutter::fail(std::string error) {
  Log(error);
  body_.clear();
  in_chunk_ = 0;
  Chunk c;
  c.Error = std::move(error);
  c.ProgressTotal = progress_total_;
  c.ProgressCurrent = progress_current_;
  chunks_.push(std::move(c), stop_);
}

}  // namespace source_plugins
