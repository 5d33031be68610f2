// echo: prints the effective configuration as env, yaml or json.
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "manager/backend/cmd/commands.hpp"

namespace manager::cmd {

int echo(State& state, const std::string& format) {
  fmt::print("ENV prefix: {} \nDefault config path: {}\n", manager::config::kEnvPrefix,
             manager::config::kDefaultConfigPath);
  fmt::print("{}\n", state.cfg->embedding.Marshal(format));
  std::fflush(stdout);
  // The trusted-header log-in believes its header only from the listed senders; with none it refuses all.
  if (state.cfg->auth_method_custom_client_rec_active && state.cfg->custom_auth_client_rec_allowed_senders.empty()) {
    fmt::print(stderr,
               "note: custom_auth_client_rec_allowed_senders is empty, so the trusted-header log-in refuses every "
               "request; list there the proxy addresses (or CIDR ranges) allowed to send {}\n",
               state.cfg->custom_auth_client_rec_header_key.empty() ? std::string("the header")
                                                                    : state.cfg->custom_auth_client_rec_header_key);
  }
  return 0;
}

}  // namespace manager::cmd
