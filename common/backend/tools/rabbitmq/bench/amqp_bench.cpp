// Publish and consume throughput through the kit next to a bare client loop on the same broker, in the
// same run. Needs the loopback broker of scripts/servers.sh. Prints the kit/raw ratios at the end.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <map>
#include <string>

#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace {

namespace rmq = tools::rabbitmq;
using Clock = std::chrono::steady_clock;

const std::string kBody(1024, 'x');
constexpr int kConsumeBatch = 5000;
std::map<std::string, double> g_rate;  // messages per second, by benchmark

int broker_port() {
  const char* p = std::getenv("KV_RABBIT_PORT");
  return p && *p ? std::atoi(p) : 55672;
}

struct Raw {
  amqp_connection_state_t c = amqp_new_connection();
  bool ok = false;
  Raw() {
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (amqp_socket_open(s, "127.0.0.1", broker_port()) != AMQP_STATUS_OK) return;
    if (amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type != AMQP_RESPONSE_NORMAL)
      return;
    amqp_channel_open(c, 1);
    ok = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Raw() {
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  int publish(const std::string& ex, const std::string& key) {
    amqp_basic_properties_t p{};
    return amqp_basic_publish(c, 1, amqp_cstring_bytes(ex.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0, &p,
                              amqp_bytes_t{kBody.size(), const_cast<char*>(kBody.data())});
  }
};

// A topic exchange with one bound queue, unique to this run.
struct Topology {
  std::string ex = rmq::testing::unique("kvbench.ex");
  std::string q = rmq::testing::unique("kvbench.q");
  rmq::ExchangeParams ep{.Name = ex};
  rmq::QueueParams qp{.Name = q, .Args = {{"x-max-length", 200000}}};
  std::shared_ptr<rmq::BrokerConnection> admin;
  std::shared_ptr<rmq::Channel> ch;
  bool ok = false;
  Topology() {
    auto bc = rmq::Dial(rmq::testing::broker_url());
    if (!bc) return;
    admin = *bc;
    auto c = admin->channel();
    if (!c) return;
    ch = *c;
    ok = ch->exchange_declare(ep) && ch->queue_declare(qp) && ch->queue_bind(q, "b.#", ex);
  }
  ~Topology() {
    if (!ch) return;
    (void)ch->queue_delete(q);
    (void)ch->exchange_delete(ex);
  }
  void purge() { (void)ch->queue_purge(q); }
  // Fills the queue with n messages and waits until the broker counts them.
  void fill(int n) {
    Raw raw;
    for (int i = 0; i < n; ++i) raw.publish(ex, "b.k");
    for (int i = 0; i < 500; ++i) {
      auto info = ch->queue_inspect(q);
      if (info && static_cast<int>(info->Messages) >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

void record(benchmark::State& st, const char* name, int64_t items, Clock::duration d) {
  st.SetItemsProcessed(items);
  double secs = std::chrono::duration<double>(d).count();
  if (secs > 0) g_rate[name] = static_cast<double>(items) / secs;
}

void BM_PublishRaw(benchmark::State& st) {
  Topology t;
  Raw raw;
  if (!t.ok || !raw.ok) return st.SkipWithError("broker not reachable");
  int64_t n = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    if (raw.publish(t.ex, "b.k") != AMQP_STATUS_OK) return st.SkipWithError("publish failed");
    ++n;
  }
  record(st, "publish_raw", n, Clock::now() - t0);
}

void BM_PublishKit(benchmark::State& st) {
  Topology t;
  auto bc = rmq::Dial(rmq::testing::broker_url());
  if (!t.ok || !bc) return st.SkipWithError("broker not reachable");
  auto conn =
      rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(rmq::testing::broker_url()), ::tools::logging::new_logger());
  auto pub = rmq::Publisher::NewPublisher(conn, t.ep, conn->log());
  if (!pub) return st.SkipWithError("publisher failed");
  rmq::Publishing msg;
  msg.Body = kBody;
  tools::platform::Ctx ctx;
  int64_t n = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    if (!(*pub)->Publish(ctx, "b.k", false, false, msg)) return st.SkipWithError("publish failed");
    ++n;
  }
  record(st, "publish_kit", n, Clock::now() - t0);
}

// Consumes and acknowledges every message one by one, prefetch 500.
void BM_ConsumeRaw(benchmark::State& st) {
  Topology t;
  if (!t.ok) return st.SkipWithError("broker not reachable");
  int64_t n = 0;
  Clock::duration busy{};
  for (auto _ : st) {
    st.PauseTiming();
    t.purge();
    t.fill(kConsumeBatch);
    Raw raw;
    amqp_basic_qos(raw.c, 1, 0, 500, 0);
    amqp_basic_consume(raw.c, 1, amqp_cstring_bytes(t.q.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    amqp_get_rpc_reply(raw.c);
    st.ResumeTiming();
    auto t0 = Clock::now();
    for (int i = 0; i < kConsumeBatch; ++i) {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(raw.c);
      if (amqp_consume_message(raw.c, &env, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL)
        return st.SkipWithError("consume failed");
      amqp_basic_ack(raw.c, 1, env.delivery_tag, 0);
      amqp_destroy_envelope(&env);
    }
    busy += Clock::now() - t0;
    n += kConsumeBatch;
  }
  record(st, "consume_raw", n, busy);
}

void BM_ConsumeKit(benchmark::State& st) {
  Topology t;
  if (!t.ok) return st.SkipWithError("broker not reachable");
  int64_t n = 0;
  Clock::duration busy{};
  for (auto _ : st) {
    st.PauseTiming();
    t.purge();
    t.fill(kConsumeBatch);
    auto bc = rmq::Dial(rmq::testing::broker_url());
    if (!bc) return st.SkipWithError("dial failed");
    auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(rmq::testing::broker_url()),
                                               ::tools::logging::new_logger());
    std::atomic<int> got{0};
    auto router = rmq::NewRouter();
    router->Group(t.qp, t.ep, {.PrefetchCount = 500}, {.ConsumerName = "bench"})
        .Route("b.#", [&](rmq::DeliveryContext& dc) {
          dc.Ack();
          got.fetch_add(1, std::memory_order_relaxed);
        });
    auto server = rmq::Server::NewServer(conn, router, conn->log());
    st.ResumeTiming();
    auto t0 = Clock::now();
    std::jthread serving([&] { (void)server->ListenAndServe(tools::platform::Ctx()); });
    while (got.load(std::memory_order_relaxed) < kConsumeBatch)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    busy += Clock::now() - t0;
    st.PauseTiming();
    (void)server->Shutdown(tools::platform::Ctx().with_timeout(std::chrono::seconds(5)));
    serving.join();
    st.ResumeTiming();
    n += kConsumeBatch;
  }
  record(st, "consume_kit", n, busy);
}

BENCHMARK(BM_PublishRaw)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PublishKit)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ConsumeRaw)->Iterations(6)->UseRealTime();
BENCHMARK(BM_ConsumeKit)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto [kit, raw] : {std::pair{"publish_kit", "publish_raw"}, std::pair{"consume_kit", "consume_raw"}}) {
    if (g_rate.count(kit) && g_rate.count(raw))
      std::printf("%s: %.0f msg/s, %s: %.0f msg/s, ratio %.2f\n", kit, g_rate[kit], raw, g_rate[raw],
                  g_rate[kit] / g_rate[raw]);
  }
  return 0;
}
