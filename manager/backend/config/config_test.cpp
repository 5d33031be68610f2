#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/config/loader.hpp"
#include "manager/backend/config/config.hpp"

namespace manager::config {
namespace {

std::unique_ptr<Config> load(std::map<std::string, std::string> env, int* exit_code = nullptr) {
  static std::ostringstream sink;
  tools::config::ConfigEmbedding::Options o;
  o.env = [env = std::move(env)](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.out = &sink;
  o.err = &sink;
  o.exit = [exit_code](int c) {
    if (exit_code) *exit_code = c;
  };
  return Initialize("/nonexistent-dir/config.json", std::move(o));
}

TEST(ManagerConfig, DefaultsPrintEveryKey) {
  auto cfg = load({});
  auto got = nlohmann::json::parse(cfg->embedding.Marshal("json"));
  auto want = nlohmann::json::parse(R"({
    "active_directory_base_dn": "", "active_directory_port": 0, "active_directory_server": "",
    "active_directory_tls": "starttls", "active_directory_ca_file": "", "custom_auth_client_rec_allowed_senders": "",
    "openid_client_id": "", "openid_client_secret": "", "openid_redirect_uris": "", "openid_external_url": "",
    "application_mode_beta": false, "assets_static_path": "/usr/share/kestro/manager/assets/",
    "auth_method_api_active": true, "auth_method_custom_client_rec_active": false,
    "auth_method_ldap_active": false, "auth_method_oidc_active": false, "back_url": "http://127.0.0.1:6001",
    "cache_dsn": "dataset.db", "cache_type": "sqlite", "custom_auth_client_rec_header_key": "",
    "dataset_segment_lifetime_seconds": 86400, "datasource_field_key": "********",
    "default_auth_method": "api", "default_user_password": "********",
    "discovery_address": "http://127.0.0.1:6003", "front_url": "/",
    "http": {"host": "127.0.0.1", "max_header_size": 1, "max_multipart_body_size": 2048, "port": 6001,
             "read_timeout": 600, "write_timeout": 600},
    "log_file": "/tmp/KESTROVANE_MANAGER.log", "log_level": 5, "log_with_response": false,
    "login_failure_window_seconds": 60, "login_max_failures_per_client": 20, "login_max_failures_per_user": 5,
    "max_json_body_size": 4, "max_upload_body_size": 2048,
    "oidc_provider": "", "oidc_provider_claims_email_key": "", "oidc_provider_claims_preferred_username_key": "",
    "oidc_provider_client_id": "", "oidc_provider_client_secret": "", "oidc_provider_issuer": "",
    "oidc_provider_name": "", "oidc_provider_redirect_url": "", "oidc_provider_scope": "",
    "orvex_crm_integration_base_url": "", "plugin_network": "unix", "plugin_socket_path": "/tmp/KESTROVANE/",
    "plugin_call_timeout_seconds": 300, "plugin_start_timeout_seconds": 30, "plugin_load_silence_seconds": 600,
    "data_option_timeout_seconds": 300, "pivot_heap_megabytes": 512, "pivot_time_bound_seconds": 30,
    "pivot_max_input_megabytes": 64,
    "plugins_path": "/usr/share/kestrovane/platform/manager/plugins", "pprof": {"enabled": false},
    "rabbit_mq": {"host": "127.0.0.1", "password": "********", "port": "5672", "user": "dodov", "vhost": ""},
    "redis_db": 0, "redis_host": "127.0.0.1", "redis_password": "", "redis_port": "6379", "redis_token_db": 1,
    "redis_username": "", "rpc_network": "unix", "rpc_socket_path": "/tmp/KESTROVANE/",
    "secret_key": "********", "session_expire_seconds": 1800, "session_remember_expire_seconds": 604800,
    "shared_secret_key": "",
    "storage_path": "storage", "struct_db_dsn": "struct.db", "system_log_file": "/tmp/KESTROVANE_SYSTEM_MANAGER.log",
    "tmp_storage_path": "storage/tmp", "trusted_proxies": "127.0.0.1,::1", "unzip_max_entries": 10000,
    "unzip_max_entry_megabytes": 512, "unzip_max_ratio": 200, "unzip_max_total_megabytes": 1024})");
  EXPECT_EQ(got, want) << nlohmann::json::diff(want, got).dump(2);
  EXPECT_EQ(cfg->secret_key.size(), 123u);
  EXPECT_EQ(cfg->default_user_password, "pxt580");
  EXPECT_EQ(cfg->datasource_field_key, default_datasource_field_key());
  EXPECT_EQ(cfg->datasource_field_key.size(), 24u);
}

TEST(ManagerConfig, EnvironmentOverridesAndBrokerUrl) {
  auto cfg = load({{"KESTROVANE_CORE_HTTP_PORT", "7001"},
                   {"KESTROVANE_CORE_OIDC_PROVIDER", "OrvexIntegrationKeycloak"},
                   {"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", "000102030405060708090a0b0c0d0e0f"},
                   {"KESTROVANE_CORE_DEFAULT_USER_PASSWORD", "s3cret"}});
  EXPECT_EQ(cfg->http.port, 7001);
  EXPECT_EQ(cfg->oidc.oidc_provider, "OrvexIntegrationKeycloak");
  EXPECT_EQ(cfg->datasource_field_key.size(), 16u);
  EXPECT_EQ(cfg->default_user_password, "s3cret");
  EXPECT_EQ(cfg->rabbit_mq.url(), "amqp://dodov:dodov@127.0.0.1:5672/");

  struct Case {
    std::string user, password, vhost, want;
  };
  for (const auto& c : std::vector<Case>{{"guest", "guest", "prod", "amqp://guest:guest@127.0.0.1:5672/prod"},
                                         {"a@b", "p:w/d%?#", "/", "amqp://a%40b:p%3Aw%2Fd%25%3F%23@127.0.0.1:5672/%2F"},
                                         {"u", "", "my vhost", "amqp://u:@127.0.0.1:5672/my%20vhost"}}) {
    RabbitMqConfig r;
    r.user = c.user;
    r.password = c.password;
    r.vhost = c.vhost;
    EXPECT_EQ(r.url(), c.want);
  }

  int code = 0;
  load({{"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", "not-hex"}}, &code);
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace manager::config
