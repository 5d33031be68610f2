#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/backend/tools/config/config_embedding.hpp"

namespace tools::config {
namespace {

struct Http {
  std::string host = "127.0.0.1";
  std::int64_t port = 6001;
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
  }
};
struct Oidc {
  bool active = false;
  std::string provider;
  template <class V>
  void visit(V& v) {
    v("oidc_active", active);
    v("oidc_provider", provider);
  }
};
struct Record {
  ConfigEmbedding embedding;
  bool beta = true;
  std::string name = "core";
  std::string password = "pw";
  std::string dsn = "postgres://u:p@127.0.0.1:5432/db";
  std::int32_t level = 5;
  std::uint16_t small = 1;
  std::vector<std::uint8_t> key = {0xde, 0xad};
  Http http;
  Oidc oidc;
  std::uint64_t instance_id = 7;
  template <class V>
  void visit(V& v) {
    v("beta", beta);
    v("name", name);
    v("password", password, kSecret);
    v("dsn", dsn, kSecretDsn);
    v("level", level);
    v("small", small);
    v("key", key, kSecret);
    v("http", http);
    v("oidc", oidc, kSquash);
    v("instance_id", instance_id, kNotConfigurable);
  }
};

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kv-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Run {
  std::string out, err;
  int exit_code = -1;
};
Run init(Record& r, const std::string& path, std::map<std::string, std::string> env) {
  std::ostringstream out, err;
  Run run;
  ConfigEmbedding::Options o;
  o.env = env_of(std::move(env));
  o.out = &out;
  o.err = &err;
  o.exit = [&](int c) { run.exit_code = c; };
  r.embedding.Init(path, r, "kestrovane_core", o);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(ConfigNames, EnvironmentNamesAndFileFormats) {
  EXPECT_EQ(env_name("kestrovane_core", "http.port"), "KESTROVANE_CORE_HTTP_PORT");
  EXPECT_EQ(env_name("KESTROVANE_DASHBOARD", "oidc_provider"), "KESTROVANE_DASHBOARD_OIDC_PROVIDER");
  EXPECT_EQ(env_name("", "rabbit_mq.user"), "RABBIT_MQ_USER");

  struct Case {
    const char* path;
    std::optional<std::string> format;
  };
  for (const auto& c : std::vector<Case>{{"/etc/x/config.json", "json"},
                                         {"config.yml", "yml"},
                                         {"/etc/x.d/config", std::nullopt},
                                         {"config", std::nullopt},
                                         {"a.b.yaml", "yaml"},
                                         {"/tmp/dir.json/", std::nullopt}}) {
    EXPECT_EQ(file_format(c.path), c.format) << c.path;
  }
}

TEST(ConfigConversions, IntegersBooleansBytes) {
  struct IntCase {
    const char* text;
    int bits;
    std::optional<long long> want;
  };
  for (const auto& c : std::vector<IntCase>{{"", 64, 0},
                                            {"42", 64, 42},
                                            {"-42", 64, -42},
                                            {"+7", 64, 7},
                                            {"0x1F", 64, 31},
                                            {"017", 64, 15},
                                            {"0", 64, 0},
                                            {"08", 64, std::nullopt},
                                            {"abc", 64, std::nullopt},
                                            {"1.5", 64, std::nullopt},
                                            {"0x", 64, std::nullopt},
                                            {"9223372036854775807", 64, 9223372036854775807LL},
                                            {"9223372036854775808", 64, std::nullopt},
                                            {"99999999999999999999999", 64, std::nullopt},
                                            {"-2147483648", 32, -2147483648LL},
                                            {"2147483648", 32, std::nullopt}}) {
    auto r = parse_signed(c.text, c.bits);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().what();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(parse_signed("abc", 64).error().what(), "parsing \"abc\": invalid syntax");
  EXPECT_FALSE(parse_unsigned("-1", 64));
  EXPECT_FALSE(parse_unsigned("65536", 16));
  EXPECT_EQ(*parse_unsigned("0xffff", 16), 0xffffu);

  for (const char* t : {"true", "TRUE", "True", "1", "t"}) EXPECT_TRUE(*parse_bool(t)) << t;
  for (const char* t : {"false", "0", "f", ""}) EXPECT_FALSE(*parse_bool(t)) << t;
  for (const char* t : {"yes", "2", "on"}) EXPECT_FALSE(parse_bool(t)) << t;

  EXPECT_EQ(*parse_hex("00ff10"), (std::vector<std::uint8_t>{0, 255, 16}));
  EXPECT_FALSE(parse_hex("abc"));
  EXPECT_FALSE(parse_hex("zz"));
  EXPECT_EQ(to_hex({0xde, 0xad, 0x01}), "dead01");
}

TEST(ConfigLoad, PrecedenceEnvOverFileOverDefaults) {
  TempDir dir;
  auto path = dir.write("c.json", R"({"Name": "from-file", "HTTP": {"Port": 7001, "host": "0.0.0.0"},
    "level": "0x10", "unknown": {"x": 1}, "oidc_provider": "p1", "instance_id": 99, "key": [1, 2]})");
  Record r;
  auto run = init(r, path,
                  {{"KESTROVANE_CORE_HTTP_HOST", "127.0.0.2"},
                   {"KESTROVANE_CORE_BETA", ""},
                   {"KESTROVANE_CORE_OIDC_ACTIVE", "1"},
                   {"KESTROVANE_CORE_INSTANCE_ID", "5"}});
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Using config file: " + path + "\n");
  EXPECT_EQ(r.name, "from-file");       // file, keys matched without regard to case
  EXPECT_EQ(r.http.port, 7001);         // file
  EXPECT_EQ(r.http.host, "127.0.0.2");  // environment beats the file
  EXPECT_EQ(r.level, 16);               // text in the file converted
  EXPECT_FALSE(r.beta);                 // present but empty: overrides with false
  EXPECT_TRUE(r.oidc.active);           // squashed key from the environment
  EXPECT_EQ(r.oidc.provider, "p1");     // squashed key from the file's top level
  EXPECT_EQ(r.password, "pw");          // default
  EXPECT_EQ(r.key, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(r.instance_id, 7u);  // not configurable: neither file nor environment
}

TEST(ConfigLoad, YamlFileAndEmptyTextOverride) {
  TempDir dir;
  auto path = dir.write("c.yml", "name: ''\nhttp:\n  port: 0x20\nsmall: 3\nkey: \"0a0b\"\npassword: ~\n");
  Record r;
  auto run = init(r, path, {{"KESTROVANE_CORE_LEVEL", ""}});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.http.port, 32);
  EXPECT_EQ(r.small, 3);
  EXPECT_EQ(r.key, (std::vector<std::uint8_t>{10, 11}));
  EXPECT_EQ(r.password, "pw");  // null leaves the default
  EXPECT_EQ(r.level, 0);
}

TEST(ConfigLoad, UnreadableFilesKeepDefaultsAndEnvironment) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string err_part;
  };
  for (const auto& c : std::vector<Case>{{dir.path("missing.json"), "No such file"},
                                         {dir.write("noext", "name: x\n"), "Unsupported Config Type \"\""},
                                         {dir.write("c.toml", "name = 1\n"), "Unsupported Config Type \"toml\""},
                                         {dir.write("bad.json", "{\"name\": "), "While parsing config"},
                                         {dir.write("bad.yaml", "name: [1, 2\n"), "While parsing config"}}) {
    Record r;
    auto run = init(r, c.path, {{"KESTROVANE_CORE_NAME", "env"}});
    EXPECT_EQ(run.exit_code, -1) << c.path;
    EXPECT_EQ(run.err.rfind("unable to read config, ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "Using config file: " + c.path + "\n");
    EXPECT_EQ(r.name, "env");
    EXPECT_EQ(r.http.port, 6001);
  }
}

TEST(ConfigLoad, ValueThatDoesNotConvertExitsWithStatusOne) {
  TempDir dir;
  auto path = dir.write("c.json", R"({"http": {"port": "abc"}, "small": 70000})");
  Record r;
  auto run = init(r, path, {{"KESTROVANE_CORE_NAME", "changed"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("unable to decode into struct, ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("'http.port' as int: parsing \"abc\": invalid syntax"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("'small'"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Using config file:"), std::string::npos);
  EXPECT_EQ(r.name, "core");  // nothing is written when any value fails

  Record r2;
  auto run2 = init(r2, dir.path("none.json"), {{"KESTROVANE_CORE_BETA", "yes"}});
  EXPECT_EQ(run2.exit_code, 1);
  Record r3;
  auto run3 = init(r3, dir.write("obj.json", R"({"name": {"a": 1}})"), {});
  EXPECT_EQ(run3.exit_code, 1);
  EXPECT_NE(run3.err.find("unconvertible type 'map'"), std::string::npos) << run3.err;
}

TEST(ConfigMarshal, FormatsKeysAndMasking) {
  Record r;
  init(r, "", {{"KESTROVANE_CORE_HTTP_PORT", "7001"}});

  // JSON, indented by four blanks, keys sorted, secrets masked, not-configurable member absent.
  std::string js = r.embedding.Marshal("json");
  auto j = nlohmann::json::parse(js);
  EXPECT_EQ(j["http"]["port"], 7001);
  EXPECT_EQ(j["password"], "********");
  EXPECT_EQ(j["key"], "********");
  EXPECT_EQ(j["dsn"], "postgres://u:********@127.0.0.1:5432/db");
  EXPECT_EQ(j["oidc_provider"], "");
  EXPECT_FALSE(j.contains("instance_id"));
  EXPECT_FALSE(j.contains("oidc"));
  EXPECT_EQ(js.substr(0, 20), "{\n    \"beta\": true,\n");
  EXPECT_LT(js.find("\"beta\""), js.find("\"dsn\""));
  for (const char* f : {"JSON", "YAML", "ENV", "", "xml"}) EXPECT_EQ(r.embedding.Marshal(f), js) << f;

  // YAML: reads back to the same tree, with quoted text that would otherwise read as another type.
  r.name = "5672";
  std::string y = r.embedding.Marshal("yaml");
  YAML::Node n = YAML::Load(y);
  EXPECT_EQ(n["http"]["port"].as<int>(), 7001);
  EXPECT_EQ(n["name"].Tag(), "!");
  EXPECT_EQ(n["name"].as<std::string>(), "5672");
  EXPECT_EQ(n["oidc_provider"].as<std::string>(), "");
  EXPECT_EQ(n["password"].as<std::string>(), "********");
  EXPECT_FALSE(n["instance_id"]);
  EXPECT_NE(y.find("http:\n    host: 127.0.0.1\n"), std::string::npos) << y;

  // env: one line per key; sections after the level above them.
  std::string env = r.embedding.Marshal("env");
  EXPECT_NE(env.find("KESTROVANE_CORE_HTTP_PORT=7001\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KESTROVANE_CORE_BETA=true\n"), std::string::npos);
  EXPECT_NE(env.find("KESTROVANE_CORE_PASSWORD=********\n"), std::string::npos);
  EXPECT_NE(env.find("KESTROVANE_CORE_OIDC_PROVIDER=\n"), std::string::npos);
  EXPECT_EQ(env.find("INSTANCE_ID"), std::string::npos);
  EXPECT_GT(env.find("HTTP_HOST"), env.find("KESTROVANE_CORE_SMALL"));
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 11);

  ConfigEmbedding empty;
  EXPECT_EQ(empty.Marshal("json"), "error while decode config struct");
}

TEST(ConfigMarshal, EmptySecretStaysEmptyAndBadUtf8DoesNotThrow) {
  Record r;
  init(r, "", {{"KESTROVANE_CORE_PASSWORD", ""}, {"KESTROVANE_CORE_NAME", "\xff\xfe"}});
  auto j = nlohmann::json::parse(r.embedding.Marshal("json"));
  EXPECT_EQ(j["password"], "");
  EXPECT_TRUE(j["name"].is_string());
}

TEST(ConfigMarshal, MaskDsnPasswords) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"struct.db", "struct.db"},
           {"postgres://user:secret@127.0.0.1:5432/db?sslmode=disable",
            "postgres://user:********@127.0.0.1:5432/db?sslmode=disable"},
           {"postgres://user@127.0.0.1/db?x=a@b", "postgres://user@127.0.0.1/db?x=a@b"},
           {"host=127.0.0.1 user=kv password=s3cr3t dbname=x", "host=127.0.0.1 user=kv password=******** dbname=x"},
           {"host=h password='a b' port=1", "host=h password=******** port=1"},
           {"kv:p@ss@tcp(127.0.0.1:3306)/db", "kv:********@tcp(127.0.0.1:3306)/db"},
           {"sqlserver://sa:Pw@127.0.0.1?database=x", "sqlserver://sa:********@127.0.0.1?database=x"},
           {"clickhouse://127.0.0.1:9000?username=a&password=b",
            "clickhouse://127.0.0.1:9000?username=a&password=********"},
       }) {
    EXPECT_EQ(mask_dsn(c.in), c.out) << c.in;
  }
}

struct Twice {
  ConfigEmbedding embedding;
  std::string a, b;
  template <class V>
  void visit(V& v) {
    v("a", a);
    v("a", b);
  }
};

TEST(ConfigDeathTest, KeyDeclaredTwiceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Twice t;
        t.embedding.Init("", t, "p");
      },
      "declared twice");
}

}  // namespace
}  // namespace tools::config
