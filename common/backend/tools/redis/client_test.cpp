#include <gtest/gtest.h>

#include <thread>

#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::redis;
using namespace std::chrono_literals;

TEST(RedisClient, CommandsAreBinarySafeAndRepliesTyped) {
  tools::testing::RedisDb rdb;
  auto rc = rdb.client();
  std::string bin("a\0b\r\n$3", 7);
  ASSERT_TRUE(rc->set(::tools::testing::test_ctx(), "k", bin));
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "k").value(), bin);
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "missing").value(), std::nullopt);
  EXPECT_TRUE(rc->exists(::tools::testing::test_ctx(), "k").value());
  EXPECT_EQ(rc->incr(::tools::testing::test_ctx(), "n").value(), 1);
  EXPECT_EQ(rc->incr(::tools::testing::test_ctx(), "n").value(), 2);
  EXPECT_TRUE(rc->set_nx(::tools::testing::test_ctx(), "once", "1", 10s).value());
  EXPECT_FALSE(rc->set_nx(::tools::testing::test_ctx(), "once", "2").value());
  auto ttl = rc->command(::tools::testing::test_ctx(), {"PTTL", "once"});
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->type, Reply::Type::Integer);
  EXPECT_GT(ttl->integer, 0);
  auto arr = rc->command(::tools::testing::test_ctx(), {"MGET", "k", "missing"});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->type, Reply::Type::Array);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[0].str, bin);
  EXPECT_TRUE(arr->elements[1].is_nil());
  auto wrong = rc->command(::tools::testing::test_ctx(), {"LPUSH", "k", "x"});
  ASSERT_FALSE(wrong);
  ASSERT_NE(wrong.error().find<RedisError>(), nullptr);
  EXPECT_EQ(wrong.error().what().rfind("WRONGTYPE", 0), 0u) << wrong.error().what();
  EXPECT_TRUE(rc->ping(::tools::testing::test_ctx())) << "an error reply does not spoil the connection";
  EXPECT_EQ(rc->del(::tools::testing::test_ctx(), {"k", "n", "missing"}).value(), 2);
}

TEST(RedisClient, PipelineAndOneConnectionTransactions) {
  tools::testing::RedisDb rdb;
  auto rc = rdb.client();
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 100; ++i) cmds.push_back({"INCR", "c"});
  cmds.push_back({"HSET", "c", "f", "v"});  // WRONGTYPE stays in the list
  auto replies = rc->pipeline(::tools::testing::test_ctx(), cmds);
  ASSERT_TRUE(replies) << replies.error().what();
  ASSERT_EQ(replies->size(), 101u);
  EXPECT_EQ((*replies)[99].integer, 100);
  EXPECT_TRUE((*replies)[100].is_error());

  auto st = rc->with_conn(::tools::testing::test_ctx(), [](Conn& c) -> tools::platform::Status {
    KV_TRY(c.command(::tools::testing::test_ctx(), {"WATCH", "c"}));
    KV_TRY(c.command(::tools::testing::test_ctx(), {"MULTI"}));
    KV_TRY(c.command(::tools::testing::test_ctx(), {"INCRBY", "c", "5"}));
    auto exec = KV_TRY(c.command(::tools::testing::test_ctx(), {"EXEC"}));
    if (exec.type != Reply::Type::Array) return tools::platform::fail("EXEC aborted");
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "c").value(), "105");
  // A connection left inside MULTI is reset before the next user gets it.
  ASSERT_TRUE(rc->with_conn(::tools::testing::test_ctx(), [](Conn& c) -> tools::platform::Status {
    KV_TRY(c.command(::tools::testing::test_ctx(), {"MULTI"}));
    return {};
  }));
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "c").value(), "105");
}

TEST(RedisClient, SelectAuthAndConcurrentUse) {
  tools::testing::RedisDb a, b;
  ASSERT_NE(a.index(), b.index());
  ASSERT_TRUE(a.client()->set(::tools::testing::test_ctx(), "shared", "in a"));
  EXPECT_EQ(b.client()->get(::tools::testing::test_ctx(), "shared").value(), std::nullopt)
      << "SELECT keeps the databases apart";

  // AUTH with a user name: an ACL user of its own for this test.
  std::string user = tools::testing::unique_name("kvuser");
  ASSERT_TRUE(
      a.client()->command(::tools::testing::test_ctx(), {"ACL", "SETUSER", user, "on", ">s3cret", "~*", "+@all"}));
  Options o = a.options();
  o.username = user;
  o.password = "s3cret";
  EXPECT_TRUE(Client(o).ping(::tools::testing::test_ctx()));
  o.password = "wrong";
  auto denied = Client(o).ping(::tools::testing::test_ctx());
  EXPECT_FALSE(denied);
  (void)a.client()->command(::tools::testing::test_ctx(), {"ACL", "DELUSER", user});

  Options po = a.options();
  po.pool_size = 3;
  auto pool = Client::create(po);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) (void)pool->incr(::tools::testing::test_ctx(), "hits");
      });
  }
  EXPECT_EQ(pool->get(::tools::testing::test_ctx(), "hits").value(), "1600");
  EXPECT_LE(pool->idle_count(), 3u);
}

TEST(RedisClient, UnreachableServerFailsEveryCommandWithoutHanging) {
  Options o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens there
  o.connect_timeout = 500ms;
  auto rc = Client::create(o);
  auto p = rc->ping(::tools::testing::test_ctx());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().what().find("127.0.0.1:1"), std::string::npos) << p.error().what();
  EXPECT_FALSE(rc->get(::tools::testing::test_ctx(), "x"));
  EXPECT_EQ(rc->idle_count(), 0u);
}

// A blocking command bounded by a context: the deadline and a cancel both end it with the context's
// error, the connection whose reply is lost is dropped, and the client keeps serving.
TEST(RedisClient, ContextEndsABlockedCommand) {
  using tools::platform::ContextCanceled;
  using tools::platform::Ctx;
  using tools::platform::DeadlineExceeded;
  tools::testing::RedisDb rdb;
  auto rc = rdb.client();
  ASSERT_TRUE(rc->ping(::tools::testing::test_ctx()));

  auto r = rc->command(Ctx().with_timeout(300ms), {"BLPOP", "never-filled", "60"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DeadlineExceeded>()) << r.error().what();

  auto [ctx, cancel] = Ctx().with_cancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto c = rc->command(ctx, {"BLPOP", "never-filled", "60"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<ContextCanceled>()) << c.error().what();
  // Already cancelled: not sent.
  EXPECT_FALSE(rc->command(ctx, {"SET", "sent", "1"}));
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "sent").value(), std::nullopt);

  // A deadline not reached leaves the command alone, and the pool still works.
  ASSERT_TRUE(rc->command(Ctx().with_timeout(10s), {"RPUSH", "filled", "x"}));
  auto got = rc->command(Ctx().with_timeout(10s), {"BLPOP", "filled", "5"});
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->elements.size(), 2u);
  EXPECT_EQ(got->elements[1].str, "x");
  EXPECT_TRUE(rc->with_conn(Ctx().with_timeout(10s), [](Conn& conn) -> Status {
    KV_TRY(conn.command(Ctx().with_timeout(5s), {"SET", "w", "1"}));
    return {};
  }));
  EXPECT_EQ(rc->get(::tools::testing::test_ctx(), "w").value(), std::optional<std::string>("1"));
}

// A command written to a connection the server has closed fails with an error; it never raises SIGPIPE,
// whose default would end the whole process (a cancelled command's socket is shut down the same way).
TEST(RedisClient, AWriteToAClosedConnectionFailsWithoutSigpipe) {
  using tools::platform::Ctx;
  tools::testing::RedisDb rdb;
  auto conn = Conn::open(rdb.options());
  ASSERT_TRUE(conn) << conn.error().what();
  auto id = (*conn)->command(Ctx().with_timeout(5s), {"CLIENT", "ID"});
  ASSERT_TRUE(id) << id.error().what();
  auto rc = rdb.client();
  ASSERT_TRUE(rc->command(Ctx().with_timeout(5s), {"CLIENT", "KILL", "ID", std::to_string(id->integer)}));
  const std::string big(16 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 4 && !failed; ++i) failed = !(*conn)->command(Ctx().with_timeout(5s), {"SET", "big", big});
  EXPECT_TRUE(failed);
  EXPECT_TRUE(rc->ping(::tools::testing::test_ctx()));
}
