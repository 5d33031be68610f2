// create-user: adds a user from the shell.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/internal/helpers/text.hpp"

namespace manager::cmd {

namespace {

struct UserFlags {
  std::string username, password, first_name, middle_name, last_name, email;
  bool super_user = false;
};

int create_user(State& state, const UserFlags& f) {
  (void)state;
  if (manager::internal::helpers::TrimSpace(f.password).size() < 6) {  // bytes, not letters
    fmt::print("Low password\n");
    return 1;
  }
  // Hashing the password, the user-name check ("User exist") and saving the user with auth_method
  // "cli" need the metadata database of the dependency container; they plug in here.
  fmt::print(stderr, "creating users is not built yet\n");
  return 1;
}

}  // namespace

void register_create_user(CLI::App& app, State& state) {
  auto f = std::make_shared<UserFlags>();
  auto* sub = app.add_subcommand("create-user", "Create user");
  sub->add_option("--username", f->username, "Come up with a username")->required();
  sub->add_option("--password", f->password, "Set password, minimum length 6 characters")->required();
  sub->add_option("--first-name", f->first_name);
  sub->add_option("--middle-name", f->middle_name);
  sub->add_option("--last-name", f->last_name);
  sub->add_option("--email", f->email);
  sub->add_flag("--super-user", f->super_user);
  sub->callback([&state, f] { state.execute = [f](State& s) { return create_user(s, *f); }; });
}

}  // namespace manager::cmd
