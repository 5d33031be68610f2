// create-user: adds a user from the shell. Also the default super user that every migration is followed by.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/service-kit/command_line.hpp"
#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::cmd {

namespace repo_db = ::db_connector::tx;
namespace users_repo = ::manager::internal::repository::users_repo;
using ::tools::platform::Ctx;
using ::tools::platform::fail;
using ::tools::platform::Status;

namespace {
// Serves as look-up key, as the login of the new row and in the printed line. After a change of
// this value the next migration would not find the old row and would add a second super user.
constexpr const char* kDefaultUsername = "admin";
// The bound of the default user's look-up and creation at start-up.
constexpr std::chrono::seconds kDefaultUserTimeout{30};
}  // namespace

// The default super user: created once, with the configured initial password. A row named "admin" that
// was deleted still counts, so a removed admin never comes back with the initial password.
Status set_default_user(State& state, ::tools::db::Conn& conn) {
  // Trimming serves only the blank test: the hash below is made from the configured value as it
  // stands, outer spaces included. The error returned for a blank value is logged by
  // execute_migrations, and the migration still counts as done.
  const std::string& password = state.cfg->default_user_password;
  if (manager::internal::helpers::TrimSpace(password).empty()) {
    return fail("cmd - setDefaultUser default_user_password is empty, no default user created");
  }
  auto hash = manager::internal::helpers::HashPassword(password);
  if (!hash) return {};  // the error text could carry the password: the step ends silently

  // Works on the connection the caller already holds for the migration run instead of opening
  // another. The caller keeps ownership, so conn has to outlive this handle.
  const repo_db::DB handle = repo_db::DB::borrow(conn);
  auto exists = users_repo::AnyUserNamed(Ctx().with_timeout(kDefaultUserTimeout), handle, kDefaultUsername);
  if (!exists) return ::tools::platform::fail_wrap(exists.error(), "cmd - setDefaultUser AlreadyExists failed");
  // An existing row is left untouched, so a later change of default_user_password does not alter
  // that user's password.
  if (*exists) return {};

  manager::internal::models::Users u;
  u.Username = kDefaultUsername;
  u.PasswordHash = *hash;
  u.SuperUser = true;
  u.Search = users_repo::ConcatenateSearchField(u);
  // The detached extractor below is built without a database, so the handle travels to the
  // repository inside the context, under ContextTxKey. Create called with a plain context would
  // have no connection to work on.
  const Ctx ctx = Ctx()
                      .with_timeout(kDefaultUserTimeout)
                      .with_value(std::make_shared<repo_db::ContextTxKey>(repo_db::ContextTxKey{handle}));
  auto repo = users_repo::NewUsersRepo(repo_db::NewDetachedExtractor());
  if (auto done = repo->Create(ctx, u); !done)
    return ::tools::platform::fail_wrap(done.error(), "cmd - setDefaultUser Create failed");

  auto log = state.system_logs ? state.system_logs->current() : nullptr;
  if (log) {
    log->info("Create user");
    log->info(std::string("login: ") + kDefaultUsername);
  } else {
    fmt::print("Create user\nlogin: {}\n", kDefaultUsername);
  }
  return {};
}

// Returns the exit status: 0 only once the row is written, 1 after a printed reason for each
// refusal. The password is checked and hashed before the database is opened, so a short one is
// refused without a connection.
int create_user(State& state, const UserFlags& f) {
  // The trimmed text is both measured and hashed: " abc12 " comes down to five bytes and is
  // refused, while " abc123 " passes and is stored as the hash of "abc123".
  const std::string password = manager::internal::helpers::TrimSpace(f.password);
  if (password.size() < 6) {  // bytes, not letters
    fmt::print("Low password\n");
    return 1;
  }
  auto hash = manager::internal::helpers::HashPassword(password);
  if (!hash) {
    fmt::print("{}\n", hash.error().what());
    return 1;
  }
  const std::string username = manager::internal::helpers::TrimSpace(f.username);
  const std::string email = manager::internal::helpers::TrimSpace(f.email);

  auto db = open_metadata_db(state);
  if (!db) {
    fmt::print(stderr, "cmd - CreateDefaultUser Invoke failed: {}\n", db.error().what());
    return 1;
  }
  auto repo = users_repo::NewUsersRepo(repo_db::NewDBExtractor(*db));
  const Ctx ctx = Ctx().with_timeout(kDefaultUserTimeout);
  auto exists = repo->AlreadyExists(ctx, username, 0);
  if (!exists) {
    fmt::print("{}\n", exists.error().what());
    return 1;
  }
  if (*exists) {
    fmt::print("User exist\n");
    return 1;
  }
  manager::internal::models::Users u;
  u.AuthMethod = "cli";
  u.Username = username;
  u.PasswordHash = *hash;
  // A blank address leaves the field at its default instead of assigning an empty string.
  if (!email.empty()) u.Email = email;
  u.FirstName = f.first_name;
  u.MiddleName = f.middle_name;
  u.LastName = f.last_name;
  u.SuperUser = f.super_user;
  // Computed from the record itself, so it has to follow the assignments above; a field set after
  // it would be missing from the search text.
  u.Search = users_repo::ConcatenateSearchField(u);
  if (auto done = repo->Create(ctx, u); !done) {
    fmt::print("{}\n", done.error().what());
    return 1;
  }
  return 0;
}

// Parsing writes straight into f, and the callback only records the chosen name, under which entry
// has registered create_user. Both references are kept by the parser, so f and inv must stay alive
// until parsing is over; the names here and in spec.commands have to match.
void add_create_user(CLI::App& app, ::tools::service_kit::Invocation& inv, UserFlags& f) {
  auto* sub = app.add_subcommand("create-user", "Create user");
  sub->add_option("--username", f.username, "Come up with a username")->required();
  sub->add_option("--password", f.password, "Set password, minimum length 6 characters")->required();
  sub->add_option("--first-name", f.first_name);
  sub->add_option("--middle-name", f.middle_name);
  sub->add_option("--last-name", f.last_name);
  sub->add_option("--email", f.email);
  sub->add_flag("--super-user", f.super_user);
  sub->callback([&inv] { inv.command = "create-user"; });
}

}  // namespace manager::cmd
