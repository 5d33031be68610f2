#pragma once
// The theme use case: themes with their packages (the files of one theme in a folder of its own under the
// storage root). A client uploads each file into the temporary area first (UploadFile), then sends the
// theme with those paths to Create or Update before the upload's time to live has passed.
//
// A package is "styles.css", "script.js", the icon and the logo under their own names and "fonts/<name>"
// per font, built in memory as a ZIP archive and unpacked into a new folder "themes/<unix nanoseconds>".
// A folder is never changed once written: an update writes a new one and removes the old one after its
// commit. Rules:
// - File names sent by a client become entry names: each must be a plain file name (no folder part, not
//   "." or "..") and no two entries may share a name; anything else is a validation error, nothing written.
// - Update reads the stored theme under its row lock inside its transaction, so two updates of one theme
//   run one after the other. A failed transaction removes the folder it wrote; the old folder's removal
//   after the commit is logged when it fails, never returned.
// - The global theme's files lie under fixed names in "themes/global" (styles.css, script.js, icon.ico,
//   logo.svg, fonts/...), served without log-in. The folder is built beside it and swapped in by rename
//   after the database steps (back again when the commit fails), so it holds exactly the selected theme's
//   files. One mutex serialises selection, reset, update and delete from the moment they read the
//   selection until the folder is written and their transaction has ended (one manager process).
// - Audit records are written after the commit on the after-answer executor, through the request's
//   audit logger when the context carries one (tools::user_context::WithUserLogger).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"
#include "manager/backend/internal/repository/theme-repo/theme_repo.hpp"

namespace manager::internal::use_cases::theme_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;

// A file of a theme: its name and a relative path (in the temporary area for a fresh upload, under the
// storage root for a stored file).
struct StorageFile {
  std::string Name, Path;
};

struct ThemeFont {
  std::uint64_t ID = 0;
  StorageFile FontFile;
};

struct Theme {
  models::BaseModel Base;
  std::string Name, Description, SystemName;
  std::optional<std::uint64_t> OwnerID;
  std::string StorageDirPath;
  std::string CSS;
  StorageFile CSSFile;  // only Path is filled
  std::string Javascript;
  StorageFile JavascriptFile;  // only Path is filled
  std::optional<StorageFile> Icon, Logo;
  std::vector<ThemeFont> Fonts;
  bool Selected = false;
};

struct UploadResult {
  std::string RelativePath;
};

// An exported theme: its name (no extension) and its archive.
struct ExportResult {
  std::string Filename;
  std::string Archive;
};

struct ListViewResult {
  std::vector<models::ViewTheme> rows;
  std::int64_t total = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Stores an upload in the temporary area for the upload time to live; write puts the bytes into the
  // file descriptor it is given and answers 0 or an errno.
  virtual Result<UploadResult> UploadFile(const UserContext& uc, const std::function<int(int fd)>& write) = 0;
  virtual Result<std::uint64_t> Create(const UserContext& uc, Theme theme) = 0;
  virtual Status Update(const UserContext& uc, std::uint64_t id, Theme theme) = 0;
  virtual Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<Theme> Get(const UserContext& uc, std::uint64_t id) = 0;
  // Makes the theme the global one and writes the global folder; an id naming no theme, or the theme that
  // is global already, changes nothing.
  virtual Status SelectAsGlobal(const UserContext& uc, std::uint64_t id) = 0;
  // No theme is global any more; the global folder is removed.
  virtual Status ResetSelectedGlobal(const UserContext& uc) = 0;
  // The global theme with its stored paths, or none.
  virtual Result<std::optional<Theme>> GetCurrentSelectedTheme(const UserContext& uc) = 0;
  // The theme's folder as a ZIP archive, entries in walk order.
  virtual Result<ExportResult> Export(const UserContext& uc, std::uint64_t id) = 0;
  // Reads an archive into a theme to create: styles.css and script.js as texts, one .ico icon, one
  // .jpg/.jpeg/.png/.svg logo and .ttf/.otf fonts stored in the temporary area; other entries are ignored.
  // An entry or the whole archive inflating beyond the settings' bounds, two icons, two logos, or nothing
  // taken: 400 "invalid zip file".
  virtual Result<Theme> Import(const UserContext& uc, std::string_view archive) = 0;
  // The same over an opened archive (read where it lies, never copied into memory; opened with repeated
  // names kept, the later entry of a name taken).
  virtual Result<Theme> Import(const UserContext& uc, const ::tools::zip::Reader& archive) = 0;
  virtual Result<ListViewResult> ListView(const UserContext& uc,
                                          const repository::theme_repo::QueryListViewParams& params) = 0;
};

struct Settings {
  std::chrono::nanoseconds upload_ttl = std::chrono::seconds(900);
  // Import bounds, the manager's unpacking bounds: entries are inflated into memory, so the bytes of an
  // entry and of all stay well below those of the storage upload by default.
  ::tools::zip::Limits unzip{.max_entry_bytes = 64ull << 20, .max_total_bytes = 256ull << 20};
};

// The error of an archive that is no theme.
::tools::platform::Error InvalidZipError();

struct Deps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::theme_repo::Repository> repo;
  std::shared_ptr<repository::file_system_repo::TmpFileRepo> tmp;
  std::shared_ptr<repository::file_system_repo::FileStorageRepo> storage;
  // Runs the audit records after the answer (the runtime's after-answer executor).
  std::shared_ptr<::tools::platform::Executor> after_answer;
  // Failures that are logged, not returned (the application log's errors).
  std::function<void(const std::string&)> log_error;
};

// The namespace new theme folders are made in, and the global theme's folder.
inline constexpr const char* kThemesNamespace = "themes";
inline constexpr const char* kGlobalFolder = "themes/global";

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps, Settings settings = {});

// The error of a name another theme bears.
::tools::platform::Error NameExistsError();

}  // namespace manager::internal::use_cases::theme_use_case
