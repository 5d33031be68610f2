#pragma once
// Where the test servers started by scripts/servers.sh listen (loopback; ports from the environment
// variables KV_PG_PORT, KV_REDIS_PORT, KV_MARIADB_PORT, KV_RABBIT_PORT, KV_CLICKHOUSE_HTTP_PORT with the
// scripts' defaults), unique names for test resources, and the loud failure of a missing server.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tools::testing {

// Always the loopback address.
inline constexpr const char* kHost = "127.0.0.1";

int pg_port();               // 55432
int redis_port();            // 56379
int mariadb_port();          // 53306
int rabbit_port();           // 55672
int clickhouse_http_port();  // 58123

// The first of n consecutive loopback TCP ports nothing is bound to now, for a server a test starts (or
// one that takes a range or neighbouring ports). They lie below the kernel's ephemeral range, where
// outgoing connections never take a port between the check and the server's bind; the block starts at
// random, no port is handed out twice in one process, and each is claimed for the life of the process
// through a lock file in the temporary folder, so test processes running at once never pick alike.
// 0 if none is found.
int free_port_block(int n);

// free_port_block(1): one such port.
int free_port();

// "amqp://guest:guest@127.0.0.1:<rabbit_port>/"
std::string amqp_url();
// "http://127.0.0.1:<clickhouse_http_port>"
std::string clickhouse_url();

// prefix + "_" + 12 random characters of [a-z0-9] (unique across processes); usable as a database,
// queue or exchange name.
std::string unique_name(std::string_view prefix);

// Thrown (so the test fails, never skips) when a server cannot be reached. The message names the server,
// its address and the command that starts it.
class ServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ServerUnavailable: "<server> is not reachable on 127.0.0.1:<port> (<detail>); start it with
// scripts/servers.sh start <script_name>".
[[noreturn]] void server_unavailable(std::string_view server, std::string_view script_name, int port,
                                     std::string_view detail);

}  // namespace tools::testing
