#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "manager/backend/internal/services/dataset-updated-producer/test_tcp_forwarder.hpp"

namespace manager::internal::services::dataset_updated_producer {
namespace {

namespace rmq = ::tools::rabbitmq;
namespace ar = repository::access_rights_repo;
using nlohmann::json;
using namespace std::chrono_literals;

std::string amqp_url(int port) { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port); }

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A queue of the test's own bound to "notifications.#": the events as the notification service gets them.
class Listener {
 public:
  Listener() {
    auto bc = rmq::Dial(::tools::testing::amqp_url(), ::tools::testing::unique_name("kvt_dsnotify_listen"));
    if (!bc) throw std::runtime_error(bc.error().what());
    conn_ = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(::tools::testing::amqp_url()),
                                           ::tools::logging::new_logger());
    auto ch = conn_->NewChannel();
    if (!ch) throw std::runtime_error(ch.error().what());
    ch_ = *ch;
    auto ok = ch_->exchange_declare({.Name = kExchange, .Kind = "topic", .Durable = true});
    if (!ok) throw std::runtime_error(ok.error().what());
    auto q = ch_->queue_declare(
        {.Name = ::tools::testing::unique_name("kvt_dsnotify"), .AutoDelete = true, .Exclusive = true});
    if (!q) throw std::runtime_error(q.error().what());
    queue_ = q->Name;
    ok = ch_->queue_bind(queue_, "notifications.#", kExchange);
    if (!ok) throw std::runtime_error(ok.error().what());
  }
  ~Listener() { conn_->Close(); }

  // The next delivery of one of the test's datasets (others' events on the shared broker are skipped).
  std::optional<rmq::Delivery> next(const std::string& name_prefix, std::chrono::milliseconds limit = 20s) {
    std::optional<rmq::Delivery> got;
    eventually(limit, [&] {
      auto d = ch_->get(queue_, true);
      if (!d || !*d) return false;
      auto body = json::parse((*d)->Body, nullptr, false);
      if (!body.is_object() || !body["event_data"]["name"].is_string() ||
          !body["event_data"]["name"].get<std::string>().starts_with(name_prefix)) {
        return false;
      }
      got = std::move(**d);
      return true;
    });
    return got;
  }

 private:
  std::shared_ptr<rmq::Connection> conn_;
  std::shared_ptr<rmq::Channel> ch_;
  std::string queue_;
};

class ProducerTest : public ar::testing::RightsDb {
 protected:
  void SetUp() override {
    RightsDb::SetUp();
    prefix_ = ::tools::testing::unique_name("ds");
  }
  // A producer whose broker link goes through a forwarder the test can close; reconnections are retried
  // every 100 ms.
  std::shared_ptr<Producer> make(testing::TcpForwarder& fwd, std::size_t capacity = 1024) {
    const std::string url = amqp_url(fwd.port());
    auto bc = rmq::Dial(url, ::tools::testing::unique_name("kvt_dsnotify_pub"));
    if (!bc) ADD_FAILURE() << bc.error().what();
    if (!bc) return nullptr;
    conn_ = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
    conn_->wait_hook = [](const Ctx& ctx, int) -> Status {
      std::this_thread::sleep_for(100ms);
      return ctx.done() ? ::tools::platform::fail("stopped") : Status{};
    };
    return NewProducer(conn_, repo_, ::tools::logging::new_logger(),
                       {.clock = clock_, .queue_capacity = capacity, .drain_timeout = 2s});
  }
  models::Dataset dataset(std::uint64_t id, const std::string& suffix) {
    models::Dataset d;
    d.Base.Id = id;
    d.Name = prefix_ + suffix;
    return d;
  }

  std::string prefix_;
  std::shared_ptr<::tools::platform::ManualClock> clock_ = std::make_shared<::tools::platform::ManualClock>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s);
  std::shared_ptr<rmq::Connection> conn_;
};

TEST(RoutingKey, PerLoadType) {
  struct Case {
    int type;
    std::optional<std::string> key;
  };
  const Case cases[] = {{4, kDatasetLoadedKey},  {8, kDatasetLoadedKey},  {12, kDatasetLoadedKey},
                        {1, kDatasetUpdatedKey}, {2, kDatasetUpdatedKey}, {3, kDatasetUpdatedKey},
                        {0, kDatasetUpdatedKey}, {5, kDatasetUpdatedKey}, {64, kDatasetUpdatedKey},
                        {16, std::nullopt},      {32, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(RoutingKey(c.type), c.key) << "load type " << c.type;
}

// Every load type through the broker: the key, the readers, the level and error, the message's properties.
// Types 16 and 32 publish nothing: the event after them is the next one the listener gets.
TEST_F(ProducerTest, PublishesTheEventOfEachLoadToTheDatasetsReaders) {
  const auto ann = user(prefix_ + "ann"), bob = user(prefix_ + "bob"), carl = user(prefix_ + "carl");
  const auto dave = user(prefix_ + "dave"), erin = user(prefix_ + "erin");
  const auto g = group(prefix_ + "g", {carl, dave});
  owner(ar::kEntityDataset, 7, ann);
  user_row(ar::kEntityDataset, 7, bob, ar::kAccessRead);
  group_row(ar::kEntityDataset, 7, g, ar::kAccessEdit);
  user_row(ar::kEntityDataset, 8, erin, ar::kAccessFull);  // another dataset
  std::vector<std::uint64_t> readers{ann, bob, carl, dave};
  std::sort(readers.begin(), readers.end());

  Listener listener;
  testing::TcpForwarder fwd(::tools::testing::rabbit_port());
  auto producer = make(fwd);
  ASSERT_TRUE(producer);

  struct Case {
    int type;
    std::optional<std::string> error;
    std::optional<std::string> key;  // none: nothing published
  };
  const Case cases[] = {
      {4, std::nullopt, kDatasetLoadedKey},  {8, "plugin: source went away", kDatasetLoadedKey},
      {16, std::nullopt, std::nullopt},      {1, std::nullopt, kDatasetUpdatedKey},
      {32, "ignored", std::nullopt},         {2, "insert of pushed rows failed", kDatasetUpdatedKey},
      {3, std::nullopt, kDatasetUpdatedKey},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto d = dataset(7, fmt::format("-{}", n++));
    std::optional<Error> err;
    if (c.error) err = Error(*c.error);
    ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), d, c.type, err)) << "type " << c.type;
    if (!c.key) continue;
    auto got = listener.next(prefix_);
    ASSERT_TRUE(got) << "type " << c.type;
    EXPECT_EQ(got->RoutingKey, *c.key);
    EXPECT_EQ(got->Exchange, kExchange);
    EXPECT_EQ(got->ContentType, "application/json");
    EXPECT_EQ(got->DeliveryMode, rmq::Persistent);
    auto body = json::parse(got->Body);
    EXPECT_EQ(body["event_data"]["name"], d.Name) << "an event after a load that publishes none";
    json data{{"name", d.Name}, {"id", 7}};
    if (c.error) data["error"] = *c.error;
    const json want{{"create_date", "2026-03-04T05:06:07Z"},
                    {"users", readers},
                    {"source_module_name", "manager"},
                    {"event_data", data},
                    {"event_level", c.error ? 2 : 0}};
    auto users = body["users"].get<std::vector<std::uint64_t>>();
    std::sort(users.begin(), users.end());
    body["users"] = users;
    EXPECT_EQ(body, want) << "type " << c.type;
  }

  // Nobody but a super user may read dataset 9: the event names nobody.
  ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(9, "-nobody"), 4, std::nullopt));
  auto got = listener.next(prefix_);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->Body)["users"], json::array());
}

// A failed look-up of the readers is returned and publishes nothing.
TEST_F(ProducerTest, FailedReaderLookUpIsReturnedNotPublished) {
  owner(ar::kEntityDataset, 7, user(prefix_ + "ann"));
  Listener listener;
  testing::TcpForwarder fwd(::tools::testing::rabbit_port());
  auto producer = make(fwd);
  ASSERT_TRUE(producer);
  auto [ended, cancel] = Ctx().with_cancel();
  cancel();
  auto st = producer->PublishDatasetLoadDataEvent(ended, dataset(7, "-lost"), 4, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find(
                "dataset_updated_producer producer PublishDatasetLoadDataEvent GetAllUsersWithAccess failed"),
            std::string::npos)
      << st.error().what();

  ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-next"), 4, std::nullopt));
  auto got = listener.next(prefix_);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->Body)["event_data"]["name"], prefix_ + "-next");
}

// With the broker away the caller returns at once (the broker comes back only after the calls have
// returned); the queued events arrive once it is back, and an event beyond the queue is dropped and counted.
TEST_F(ProducerTest, BrokerAwayNeitherBlocksTheCallerNorLosesQueuedEvents) {
  owner(ar::kEntityDataset, 7, user(prefix_ + "ann"));
  Listener listener;
  testing::TcpForwarder fwd(::tools::testing::rabbit_port());
  auto producer = make(fwd, 1);
  ASSERT_TRUE(producer);
  ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-before"), 4, std::nullopt));
  ASSERT_TRUE(listener.next(prefix_));

  fwd.close();
  ASSERT_TRUE(eventually(30s, [&] { return !conn_->IsAlive(); })) << "the connection did not see the broker go";
  // Run the calls on their own thread, bounded, so a publish that waits for the broker fails the test
  // instead of hanging it.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<bool> ok;
    ok.push_back(bool(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-a"), 1, std::nullopt)));
    // The publishing task holds "-a" (retrying); "-b" fills the queue of one; "-c" finds it full.
    eventually(10s, [&] { return producer->Waiting() == 0; });
    ok.push_back(bool(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-b"), 2, Error("boom"))));
    ok.push_back(bool(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-c"), 3, std::nullopt)));
    return ok;
  });
  ASSERT_EQ(calls.wait_for(60s), std::future_status::ready) << "the publish waited for the broker";
  EXPECT_EQ(calls.get(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(producer->Dropped(), 1u);
  EXPECT_EQ(producer->Published(), 1u);

  fwd.open();
  auto a = listener.next(prefix_, 90s);
  ASSERT_TRUE(a) << "no event after the broker came back";
  EXPECT_EQ(json::parse(a->Body)["event_data"]["name"], prefix_ + "-a");
  auto b = listener.next(prefix_, 30s);
  ASSERT_TRUE(b);
  auto body = json::parse(b->Body);
  EXPECT_EQ(body["event_data"]["name"], prefix_ + "-b");
  EXPECT_EQ(body["event_data"]["error"], "boom");
  EXPECT_EQ(body["event_level"], 2);
  EXPECT_EQ(producer->Published(), 3u);
  EXPECT_FALSE(listener.next(prefix_, 500ms)) << "the dropped event was published";
}

// The shut-down waits for the broker only its drain bound: what is still queued then is counted as dropped.
TEST_F(ProducerTest, ShutdownWithTheBrokerAwayEndsWithinItsBound) {
  owner(ar::kEntityDataset, 7, user(prefix_ + "ann"));
  testing::TcpForwarder fwd(::tools::testing::rabbit_port());
  auto producer = make(fwd);
  ASSERT_TRUE(producer);
  fwd.close();
  ASSERT_TRUE(eventually(30s, [&] { return !conn_->IsAlive(); }));
  ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-a"), 4, std::nullopt));
  ASSERT_TRUE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-b"), 4, std::nullopt));
  auto down = std::async(std::launch::async, [&] { producer->Shutdown(); });
  ASSERT_EQ(down.wait_for(60s), std::future_status::ready) << "the shut-down waited for the broker";
  EXPECT_EQ(producer->Dropped(), 2u);
  EXPECT_EQ(producer->Published(), 0u);
  // Nothing is taken after the shut-down.
  EXPECT_FALSE(producer->PublishDatasetLoadDataEvent(Ctx(), dataset(7, "-c"), 4, std::nullopt));
}

}  // namespace
}  // namespace manager::internal::services::dataset_updated_producer
