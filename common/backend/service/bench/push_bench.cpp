// Pushing 100,000 rows in chunks of 1,000 from a plug-in's push client to the manager's push server over a
// real Unix socket (encode, frame, send, decode into the push record, answer), next to the reference of
// packing the same rows as plain MessagePack with msgpack-cxx and writing them to a pipe, in the same run.
// Both build the rows in the loop (the push as a plug-in's load does: a reader thread builds chunks into a
// queue of 10 while the pusher sends them one at a time). Counters: rows per second and bytes per row on the wire.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <msgpack.hpp>
#include <thread>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/core-client/core_client.hpp"
#include "common/backend/service/core_server.hpp"
#include "common/backend/service/envelope.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace {

using namespace service;
constexpr int64_t kRows = 100'000;
constexpr int64_t kChunk = 1'000;

class Discard : public CoreHandlers {
 public:
  tools::platform::Result<bool> PushData(CoreTransportPushDataRequest req) override {
    rows += static_cast<int64_t>(req.Rows.size());
    return false;
  }
  std::atomic<int64_t> rows{0};
};

std::vector<DataItem> chunk_rows(int64_t from) {
  std::vector<DataItem> rows;
  rows.reserve(kChunk);
  for (int64_t i = from; i < from + kChunk; ++i) rows.push_back(test_plugin::sample_row(i));
  return rows;
}

// The exact frame size of one push of a chunk.
double frame_bytes_per_row() {
  CoreTransportPushDataRequest req{
      "0b8a3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b", false, chunk_rows(50'000), kRows, 51'000, std::nullopt};
  service::msgpack::Writer w(net::new_frame_buffer());
  envelope::begin_call(w, 1, "CORE.PushData");
  codec::encode(w, req);
  return static_cast<double>(w.buffer().size()) / kChunk;
}

// The manager's push server on a Unix socket in a temporary folder, served by a thread until stop().
class PushServer {
 public:
  explicit PushServer(std::shared_ptr<CoreHandlers> handlers)
      : th_([this, handlers = std::move(handlers)] {
          CoreListenOptions o;
          o.server = &server_;
          o.exit_on_listen_failure = false;
          o.on_listening = [this] { up_ = true; };
          (void)CoreListen(
              "unix", path_, "CORE", handlers, [](const std::string&) {}, o);
        }) {
    test_plugin::eventually([&] { return up_.load(); });
  }
  ~PushServer() { stop(); }

  const std::string& path() const { return path_; }
  void stop() {
    if (!th_.joinable()) return;
    server_.shutdown();
    th_.join();
  }

 private:
  test_plugin::TempDir dir_;
  std::string path_ = dir_.file("MANAGER.sock");
  RpcServer server_{[](const std::string&) {}};
  std::atomic<bool> up_{false};
  std::thread th_;
};

void BM_PushOverRpcSocket(benchmark::State& state) {
  int loads = static_cast<int>(state.range(0));
  PushServer server(std::make_shared<Discard>());
  core_client::CoreClient client;
  MsTransportLoadDataRequest load;
  load.Network = "unix";
  load.Address = server.path();
  load.ServiceName = "CORE";
  load.Token = "0b8a3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b";
  for (auto _ : state) {
    // `loads` loads share the plug-in's one push connection, each pushing its part of the rows in order.
    std::vector<std::thread> ts;
    for (int l = 0; l < loads; ++l) {
      ts.emplace_back([&, l] {
        // As a plug-in's load runs: a reader builds chunks into a queue of 10, a pusher sends them.
        int64_t part = kRows / loads;
        tools::platform::BlockingQueue<std::vector<DataItem>> chunks(10);
        std::thread reader([&] {
          for (int64_t at = l * part; at < (l + 1) * part; at += kChunk) chunks.push(chunk_rows(at));
          chunks.close();
        });
        int64_t at = l * part;
        while (auto rows = chunks.pop()) {
          at += kChunk;
          auto stop =
              client.PushData(::tools::testing::test_ctx(), load.Token, at >= kRows, std::move(*rows), kRows, at, load);
          if (!stop) state.SkipWithError(stop.error().what().c_str());
        }
        reader.join();
      });
    }
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes_per_row"] = frame_bytes_per_row();
  server.stop();
}
BENCHMARK(BM_PushOverRpcSocket)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips of an empty push: the transport's latency without rows.
void BM_EmptyPushRoundTrip(benchmark::State& state) {
  PushServer server(std::make_shared<Discard>());
  auto c = RpcClient::dial("unix", server.path());
  CoreTransportPushDataRequest req{"t", false, {}, std::nullopt, std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto r = (*c)->call<CoreTransportPushDataResponse>(::tools::testing::test_ctx(), "CORE.PushData", req);
    benchmark::DoNotOptimize(r);
  }
  c->reset();
  server.stop();
}
BENCHMARK(BM_EmptyPushRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The codec alone on one chunk of 1,000 rows: bytes per second of encoded data.
void BM_EncodeChunk(benchmark::State& state) {
  CoreTransportPushDataRequest req{"t", false, chunk_rows(0), kRows, kChunk, std::nullopt};
  std::size_t n = 0;
  for (auto _ : state) {
    std::string b = codec::to_bytes(req);
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_EncodeChunk)->Unit(benchmark::kMicrosecond);

void BM_DecodeChunk(benchmark::State& state) {
  std::string b = codec::to_bytes(CoreTransportPushDataRequest{"t", false, chunk_rows(0), kRows, kChunk, std::nullopt});
  for (auto _ : state) {
    auto r = codec::from_bytes<CoreTransportPushDataRequest>(b);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_DecodeChunk)->Unit(benchmark::kMicrosecond);

void BM_BuildChunkRows(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = chunk_rows(0);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_BuildChunkRows)->Unit(benchmark::kMicrosecond);

// Plain MessagePack of the same rows (msgpack-cxx packer, natural markers) written to a pipe.
struct PipeBuf {
  std::string data;
  void write(const char* b, std::size_t n) { data.append(b, n); }
};

void pack_value(::msgpack::packer<PipeBuf>& pk, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: pk.pack_nil(); break;
    case Value::Kind::Bool: v.get<bool>() ? pk.pack_true() : pk.pack_false(); break;
    case Value::Kind::Int: pk.pack_int64(v.get<int64_t>()); break;
    case Value::Kind::Uint: pk.pack_uint64(v.get<uint64_t>()); break;
    case Value::Kind::Float: pk.pack_double(v.get<double>()); break;
    case Value::Kind::Text: {
      const auto& s = v.get<std::string>();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case Value::Kind::Time: {
      // The standard 12-byte timestamp.
      const auto& t = v.get<TimeInstant>();
      char body[12];
      uint32_t ns = t.nanos;
      uint64_t s = static_cast<uint64_t>(t.seconds);
      for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(ns >> (24 - 8 * i));
      for (int i = 0; i < 8; ++i) body[4 + i] = static_cast<char>(s >> (56 - 8 * i));
      pk.pack_ext(12, -1);
      pk.pack_ext_body(body, 12);
      break;
    }
    default: pk.pack_nil(); break;
  }
}

void BM_ReferenceMsgpackToPipe(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<int64_t> drained{0};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) return;
      drained += n;
    }
  });
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int64_t at = 0; at < kRows; at += kChunk) {
      std::vector<DataItem> rows = chunk_rows(at);
      PipeBuf b;
      ::msgpack::packer<PipeBuf> pk(b);
      pk.pack_array(static_cast<uint32_t>(rows.size()));
      for (const auto& r : rows) {
        pk.pack_map(static_cast<uint32_t>(r.size()));
        for (const auto& [k, v] : r) {
          pk.pack_str(static_cast<uint32_t>(k.size()));
          pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
          pack_value(pk, v);
        }
      }
      bytes += static_cast<int64_t>(b.data.size());
      (void)net::write_all(fds[1], b.data);
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRows);
}
BENCHMARK(BM_ReferenceMsgpackToPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
