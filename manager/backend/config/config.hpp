#pragma once
// The manager's configuration record: built-in defaults, overlaid by the configuration file and the
// environment (prefix kestrovane_core: KESTROVANE_CORE_HTTP_PORT, ...). Filled once at start-up by
// Initialize and read-only afterwards, except the gateway instance identifier written by registration.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"

namespace manager::config {

inline constexpr const char* kEnvPrefix = "kestrovane_core";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/manager/config.json";

using RabbitMqConfig = tools::config::RabbitMqSection;

// OpenID Connect settings; their keys sit at the top level of the key tree.
struct OidcConfig {
  bool auth_method_oidc_active = false;
  std::string oidc_provider;
  std::string oidc_provider_issuer;
  std::string oidc_provider_redirect_url;
  std::string oidc_provider_client_id;
  std::string oidc_provider_client_secret;
  std::string oidc_provider_scope;
  std::string oidc_provider_name;
  std::string oidc_provider_claims_preferred_username_key;
  std::string oidc_provider_claims_email_key;

  template <class V>
  void visit(V& v) {
    v("auth_method_oidc_active", auth_method_oidc_active);
    v("oidc_provider", oidc_provider);
    v("oidc_provider_issuer", oidc_provider_issuer);
    v("oidc_provider_redirect_url", oidc_provider_redirect_url);
    v("oidc_provider_client_id", oidc_provider_client_id);
    v("oidc_provider_client_secret", oidc_provider_client_secret, tools::config::kSecret);
    v("oidc_provider_scope", oidc_provider_scope);
    v("oidc_provider_name", oidc_provider_name);
    v("oidc_provider_claims_preferred_username_key", oidc_provider_claims_preferred_username_key);
    v("oidc_provider_claims_email_key", oidc_provider_claims_email_key);
  }
};

// The built-in data-source field key: three 64-bit constants laid out as 24 bytes (big-endian).
std::vector<std::uint8_t> default_datasource_field_key();

struct Config {
  tools::config::ConfigEmbedding embedding;

  bool application_mode_beta = false;
  std::string secret_key =
      "kQ7vTz3LmW9pXr2NbY6sHd4JcF8gUe1AoR5i.Vn2Wq8Er5Ty1Ui4Op7As0Df3Gh6Jk9Lz2Xc5Vb8Nm1."
      "Qw3Er6Ty9Ui2Op5As8Df1Gh4Jk7Lz0Xc3Vb6Nm9Qa2W";
  std::string shared_secret_key;
  tools::config::HttpServerSection http{
      .port = 6001, .max_multipart_body_size = 2048, .max_header_size = 1, .read_timeout = 600, .write_timeout = 600};
  tools::config::RabbitMqSection rabbit_mq;
  tools::config::PprofSection pprof;
  std::string front_url = "/";
  // The manager's own address as the gateway reaches it (registered with it); `run` refuses one without a
  // scheme and a host.
  std::string back_url = "http://127.0.0.1:6001";
  std::string redis_host = "127.0.0.1";
  std::string redis_port = "6379";
  std::string redis_password;
  std::string redis_username;
  std::int64_t redis_db = 0;
  std::int64_t redis_token_db = 1;
  std::string struct_db_dsn = "struct.db";
  std::string cache_type = "sqlite";
  std::string cache_dsn = "dataset.db";
  std::string plugins_path = "/usr/share/kestrovane/platform/manager/plugins";
  std::string storage_path = "storage";
  std::string tmp_storage_path = "storage/tmp";
  std::string assets_static_path = "/usr/share/kestro/manager/assets/";
  // Bounds of unpacking a client's archive (storage uploads with unzip, theme imports): entries, inflated
  // megabytes of one entry and of all, and inflated bytes per compressed byte.
  std::int64_t unzip_max_entries = 10000;
  std::int64_t unzip_max_entry_megabytes = 512;
  std::int64_t unzip_max_total_megabytes = 1024;
  std::int64_t unzip_max_ratio = 200;
  std::string log_file = "/tmp/KESTROVANE_MANAGER.log";
  std::string system_log_file = "/tmp/KESTROVANE_SYSTEM_MANAGER.log";
  std::int64_t log_level = 5;
  bool log_with_response = false;
  std::string rpc_network = "unix";
  std::string rpc_socket_path = "/tmp/KESTROVANE/";
  std::string plugin_network = "unix";
  std::string plugin_socket_path = "/tmp/KESTROVANE/";
  // Plug-in limits: the longest wait for one call to a plug-in (0: no limit), for a started plug-in to
  // answer before it is killed, and for the next pushed chunk of a running load before the load fails.
  std::int64_t plugin_call_timeout_seconds = 300;
  std::int64_t plugin_start_timeout_seconds = 30;
  std::int64_t plugin_load_silence_seconds = 600;
  // Data queries: the bound of one data option's count and rows together; the pivot engine's heap cap,
  // time bound per call and the largest input it is handed.
  std::int64_t data_option_timeout_seconds = 300;
  std::int64_t pivot_heap_megabytes = 512;
  std::int64_t pivot_time_bound_seconds = 30;
  std::int64_t pivot_max_input_megabytes = 64;
  std::int64_t session_expire_seconds = 1800;
  // Lifetime of sessions logged in with "remember me" (7 days).
  std::int64_t session_remember_expire_seconds = 604800;
  std::int64_t dataset_segment_lifetime_seconds = 86400;
  bool auth_method_ldap_active = false;
  std::string active_directory_server;
  std::int64_t active_directory_port = 0;
  std::string active_directory_base_dn;
  bool auth_method_custom_client_rec_active = false;
  std::string custom_auth_client_rec_header_key;
  bool auth_method_api_active = true;
  OidcConfig oidc;
  std::string default_auth_method = "api";
  std::string orvex_crm_integration_base_url;
  // External log-ins: how the directory is reached ("starttls", "ldaps" or "none"; "none" sends
  // passwords in clear and is warned about at each start) and the CA its certificate is checked against;
  // the addresses (or CIDR ranges, comma-separated) allowed to send the trusted log-in header.
  std::string active_directory_tls = "starttls";
  std::string active_directory_ca_file;
  std::string custom_auth_client_rec_allowed_senders;
  // The built-in OpenID provider: its one client, the callbacks (comma-separated) codes may go to, and
  // the external address ("https://host") used for the issuer and redirects when set.
  std::string openid_client_id;
  std::string openid_client_secret;
  std::string openid_redirect_uris;
  std::string openid_external_url;
  std::string discovery_address = "http://127.0.0.1:6003";
  std::string default_user_password = "pxt580";
  // Key of the AES-GCM encryption of data sources' connection fields (16, 24 or 32 bytes; hexadecimal
  // text in the file and the environment). It must not change while encrypted fields exist.
  std::vector<std::uint8_t> datasource_field_key = default_datasource_field_key();
  // Failed log-ins (password, directory, the built-in OpenID provider's page, share-link passwords) are
  // counted per name tried and per client address; once either count reaches its limit within the window,
  // attempts are answered 429 until the window ends.
  std::int64_t login_max_failures_per_user = 5;
  std::int64_t login_max_failures_per_client = 20;
  std::int64_t login_failure_window_seconds = 60;
  // The peers whose forwarding headers (X-Forwarded-For, X-Real-IP, X-Forwarded-Proto) are believed:
  // addresses or CIDR ranges, comma-separated; the gateway's address. Every other peer is counted and
  // logged as the address it connects from.
  std::string trusted_proxies = "127.0.0.1,::1";
  // Request bodies, in MiB: the largest a JSON route reads and the largest a file upload reads. A bigger
  // body is answered 413 as it arrives, before authentication.
  std::int64_t max_json_body_size = 4;
  std::int64_t max_upload_body_size = 2048;

  template <class V>
  void visit(V& v) {
    using tools::config::kSecret;
    using tools::config::kSecretDsn;
    using tools::config::kSquash;
    v("application_mode_beta", application_mode_beta);
    v("secret_key", secret_key, kSecret);
    v("shared_secret_key", shared_secret_key, kSecret);
    v("http", http);
    v("rabbit_mq", rabbit_mq);
    v("pprof", pprof);
    v("front_url", front_url);
    v("back_url", back_url);
    v("redis_host", redis_host);
    v("redis_port", redis_port, tools::config::kPort);
    v("redis_password", redis_password, kSecret);
    v("redis_username", redis_username);
    v("redis_db", redis_db);
    v("redis_token_db", redis_token_db);
    v("struct_db_dsn", struct_db_dsn, kSecretDsn);
    v("cache_type", cache_type);
    v("cache_dsn", cache_dsn, kSecretDsn);
    v("plugins_path", plugins_path);
    v("storage_path", storage_path);
    v("tmp_storage_path", tmp_storage_path);
    v("assets_static_path", assets_static_path);
    v("unzip_max_entries", unzip_max_entries);
    v("unzip_max_entry_megabytes", unzip_max_entry_megabytes);
    v("unzip_max_total_megabytes", unzip_max_total_megabytes);
    v("unzip_max_ratio", unzip_max_ratio);
    v("log_file", log_file);
    v("system_log_file", system_log_file);
    v("log_level", log_level);
    v("log_with_response", log_with_response);
    v("rpc_network", rpc_network);
    v("rpc_socket_path", rpc_socket_path);
    v("plugin_network", plugin_network);
    v("plugin_socket_path", plugin_socket_path);
    v("plugin_call_timeout_seconds", plugin_call_timeout_seconds);
    v("plugin_start_timeout_seconds", plugin_start_timeout_seconds);
    v("data_option_timeout_seconds", data_option_timeout_seconds);
    v("pivot_heap_megabytes", pivot_heap_megabytes);
    v("pivot_time_bound_seconds", pivot_time_bound_seconds);
    v("pivot_max_input_megabytes", pivot_max_input_megabytes);
    v("plugin_load_silence_seconds", plugin_load_silence_seconds);
    v("session_expire_seconds", session_expire_seconds);
    v("session_remember_expire_seconds", session_remember_expire_seconds);
    v("dataset_segment_lifetime_seconds", dataset_segment_lifetime_seconds);
    v("auth_method_ldap_active", auth_method_ldap_active);
    v("active_directory_server", active_directory_server);
    v("active_directory_port", active_directory_port);
    v("active_directory_base_dn", active_directory_base_dn);
    v("auth_method_custom_client_rec_active", auth_method_custom_client_rec_active);
    v("custom_auth_client_rec_header_key", custom_auth_client_rec_header_key);
    v("auth_method_api_active", auth_method_api_active);
    v("oidc", oidc, kSquash);
    v("default_auth_method", default_auth_method);
    v("orvex_crm_integration_base_url", orvex_crm_integration_base_url);
    v("active_directory_tls", active_directory_tls);
    v("active_directory_ca_file", active_directory_ca_file);
    v("custom_auth_client_rec_allowed_senders", custom_auth_client_rec_allowed_senders);
    v("openid_client_id", openid_client_id);
    v("openid_client_secret", openid_client_secret, kSecret);
    v("openid_redirect_uris", openid_redirect_uris);
    v("openid_external_url", openid_external_url);
    v("discovery_address", discovery_address);
    v("default_user_password", default_user_password, kSecret);
    v("datasource_field_key", datasource_field_key, kSecret);
    v("login_max_failures_per_user", login_max_failures_per_user);
    v("login_max_failures_per_client", login_max_failures_per_client);
    v("login_failure_window_seconds", login_failure_window_seconds);
    v("trusted_proxies", trusted_proxies);
    v("max_json_body_size", max_json_body_size);
    v("max_upload_body_size", max_upload_body_size);
  }
};

// Builds the record with its defaults and loads the file (kDefaultConfigPath when the path is empty)
// and the environment over them. Prints "Using config file: <path>"; a value that does not convert
// ends the process with status 1 (see tools::config::ConfigEmbedding::Init).
std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options = {});

// The settings `run` cannot start with: a back_url without a scheme and a host.
tools::platform::Status CheckRun(const Config& cfg);

}  // namespace manager::config
