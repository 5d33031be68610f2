#include "common/backend/tools/config/sections.hpp"

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/backend/tools/config/config_embedding.hpp"

namespace tools::config {
namespace {

// A section a service extends with keys of its own.
struct QueueConfig : RabbitMqSection {
  std::string queue = "q";
  QueueConfig() { host = "broker"; }
  template <class V>
  void visit(V& v) {
    RabbitMqSection::visit(v);
    v("queue", queue);
  }
};

struct Service {
  ConfigEmbedding embedding;
  LogSection log{.path = "/tmp/svc.log"};
  HttpServerSection http{.port = 6100, .read_timeout = 30};
  DatabaseSection database{.dsn = "postgres://svc:built-in@127.0.0.1:5432/svc"};
  ModuleTokenSection module{.back_url = "http://127.0.0.1:6100"};
  QueueConfig rabbit_mq;
  DiscoverySection discovery;
  PprofSection pprof;
  template <class V>
  void visit(V& v) {
    v("log", log);
    v("http", http);
    v("database", database);
    v("module", module);
    v("rabbit_mq", rabbit_mq);
    v("discovery", discovery);
    v("pprof", pprof);
  }
};

struct Loaded {
  std::unique_ptr<Service> cfg;
  int exit_code = -1;
  std::string err;
};

Loaded load(std::map<std::string, std::string> vars) {
  Loaded l;
  std::ostringstream out, err;
  ConfigEmbedding::Options o;
  o.env = [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  o.out = &out;
  o.err = &err;
  o.exit = [&](int c) { l.exit_code = c; };
  l.cfg = Load<Service>("", "/nonexistent/svc.json", "svc", std::move(o));
  l.err = err.str();
  return l;
}

TEST(ConfigSections, DefaultsOverridesAndMaskedEcho) {
  auto l = load({{"SVC_RABBIT_MQ_PASSWORD", "p@ss"},
                 {"SVC_RABBIT_MQ_QUEUE", "other"},
                 {"SVC_MODULE_TOKEN", "tok"},
                 {"SVC_LOG_LVL", "3"},
                 {"SVC_DATABASE_DSN", "postgres://svc:secretpw@db:5432/svc"}});
  ASSERT_EQ(l.exit_code, -1) << l.err;
  const Service& c = *l.cfg;
  // The service's own defaults, the section's where it gives none, the environment over both.
  EXPECT_EQ(c.http.port, 6100);
  EXPECT_EQ(c.http.read_timeout, 30);
  EXPECT_EQ(c.http.host, "127.0.0.1");
  EXPECT_EQ(c.log.lvl, 3u);
  EXPECT_EQ(c.log.path, "/tmp/svc.log");
  EXPECT_EQ(c.rabbit_mq.host, "broker");
  EXPECT_EQ(c.rabbit_mq.user, "dodov");
  EXPECT_EQ(c.rabbit_mq.queue, "other");
  EXPECT_EQ(c.module.token, "tok");
  EXPECT_EQ(c.discovery.url, "http://127.0.0.1:6003");

  std::string env = c.embedding.Marshal("env");
  for (const char* want :
       {"SVC_RABBIT_MQ_PASSWORD=********\n", "SVC_MODULE_TOKEN=********\n",
        "SVC_DATABASE_DSN=postgres://svc:********@db:5432/svc\n", "SVC_RABBIT_MQ_QUEUE=other\n",
        "SVC_HTTP_MAX_HEADER_SIZE=0\n", "SVC_PPROF_ENABLED=false\n", "SVC_MODULE_BACK_URL=http://127.0.0.1:6100\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
  }
  for (const char* secret : {"p@ss", "tok\n", "secretpw"}) EXPECT_EQ(env.find(secret), std::string::npos) << secret;
}

TEST(ConfigSections, PortsOutsideTheRangeAreDecodeErrors) {
  for (const char* key : {"SVC_HTTP_PORT", "SVC_RABBIT_MQ_PORT"}) {
    for (const char* value : {"0", "65536", "-1", "http"}) {
      auto l = load({{key, value}});
      EXPECT_EQ(l.exit_code, 1) << key << "=" << value;
      EXPECT_NE(l.err.find("unable to decode into struct"), std::string::npos) << l.err;
    }
  }
  auto ok = load({{"SVC_HTTP_PORT", "65535"}, {"SVC_RABBIT_MQ_PORT", "5673"}});
  EXPECT_EQ(ok.exit_code, -1) << ok.err;
  EXPECT_EQ(ok.cfg->http.port, 65535);
}

TEST(ConfigSections, BrokerUrl) {
  struct Case {
    RabbitMqSection r;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "amqp://dodov:dodov@127.0.0.1:5672/"},
           {{.user = "a b", .password = "p@ss:w/rd", .vhost = "/v"},
            "amqp://a%20b:p%40ss%3Aw%2Frd@127.0.0.1:5672/%2Fv"},
           {{.host = "::1"}, "amqp://dodov:dodov@[::1]:5672/"},
           {{.host = "[::1]"}, "amqp://dodov:dodov@[::1]:5672/"},
       }) {
    EXPECT_EQ(c.r.url(), c.want);
  }
}

TEST(ConfigSections, BackUrlNeedsSchemeAndHost) {
  for (const std::string ok : {"http://127.0.0.1:6001", "https://gw.example/api", "http://[::1]:6001/", "http://api"}) {
    EXPECT_TRUE(check_back_url("module.back_url", ok)) << ok;
  }
  for (const std::string bad : {"", "/", "127.0.0.1:6001", "http://", "http://:6001", "ftp://host", "http://[]:1"}) {
    auto st = check_back_url("module.back_url", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().what().find("config module.back_url"), std::string::npos) << st.error().what();
  }
}

}  // namespace
}  // namespace tools::config
