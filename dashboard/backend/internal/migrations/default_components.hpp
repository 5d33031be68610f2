#pragma once
// What the component migrations need of the component service: install a system component package and
// update a stored component from one. The migrations decide which packages and when; the operations run
// in the migration's transaction.

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/migrations/migration.hpp"

namespace dashboard::internal::migrations {

// An update of a stored component from its package.
struct ComponentUpdate {
  // The stored and the package's versions, as major.minor.patch (a version that does not parse is 0.0.0).
  std::string old_version;
  std::string new_version;
  // The component's former storage files (empty when the versions were equal and nothing changed).
  std::vector<std::string> replaced;
};

class DefaultComponents {
 public:
  virtual ~DefaultComponents() = default;
  // Installs the package at path as a new default component.
  virtual ::tools::platform::Status install(::migrations::Tx& tx, const std::string& path) = 0;
  // Updates the stored component from the package at path; its former storage files stay until the
  // migration's transaction has committed. A failed update removes what it uploaded itself (no row refers
  // to it). A package whose major version differs from the stored one is refused, unless from_major_zero
  // and the stored major version is 0.
  virtual ::tools::platform::Result<ComponentUpdate> update(::migrations::Tx& tx, const std::string& path,
                                                            std::int64_t component_id, bool from_major_zero) = 0;
};

// Storage files to delete once the migration that replaced them has committed. The migrations stage
// them; settle() runs after the runner, deletes the files of the migrations whose row reads "success"
// and drops the others (their transaction rolled back, so the rows still name those files).
class StorageCleanup {
 public:
  using DeleteFn = std::function<::tools::platform::Status(const ::tools::platform::Ctx&, const std::string& path)>;
  explicit StorageCleanup(DeleteFn del) : delete_(std::move(del)) {}

  void stage(::migrations::Kind kind, const std::string& version, std::vector<std::string> files);
  // Every deletion is tried; the first failure is returned.
  ::tools::platform::Status settle(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn);

 private:
  struct Staged {
    ::migrations::Kind kind;
    std::string version;
    std::vector<std::string> files;
  };
  DeleteFn delete_;
  std::mutex mu_;
  std::vector<Staged> staged_;
};

// How the component migrations print their lines: one message, without its line break.
using PrintFn = std::function<void(const std::string& line)>;
// Writes the line on the standard error stream after the local date and time ("2026/01/31 12:00:00 ").
void print_dated_line(const std::string& line);

// Stands in until the component service exists: every call fails.
std::shared_ptr<DefaultComponents> unavailable_default_components();

}  // namespace dashboard::internal::migrations
