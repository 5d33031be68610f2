/*
 * Manages themes: each one is a database row, its font rows and a storage folder holding the
 * stylesheet, script, icon, logo and fonts. Files first land in a temporary area through
 * UploadFile or Import, and Create or Update then packs them into a zip in memory and unpacks it
 * into a new folder. The selected theme also has a second copy in one global folder, which
 * GlobalSwap replaces by rename and can restore. Folders are written before the database commits
 * and old ones removed only afterwards, so a failed transaction leaves the previous files usable.
 * One mutex covers the operations that change the selection or the global folder.
 */
#include "manager/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/encoding/base64.hpp"
#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace manager::internal::use_cases::theme_use_case {

namespace se = ::tools::server_errors;
namespace tr = repository::theme_repo;
using ::tools::logging::user_logger::AuditParam;
using ::tools::logging::user_logger::UserLogger;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

::tools::platform::Error NameExistsError() {
  // Built as a validation error so the answer still points at the name field; the title, message
  // and code are then set on top of it.
  auto e = se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}});
  e.Title = "already exists";
  e.Message = "theme with current name already exists";
  e.HttpCode = 400;
  return e.error();
}

::tools::platform::Error InvalidZipError() {
  return se::ServiceError("invalid zip", "invalid zip file", "imported zip file does not satisfy conditions", 400)
      .error();
}

namespace {

Error not_found_error() { return se::ServiceError(se::kNotFound, "", "theme with provided id not found", 404).error(); }

// The field appears twice, as the map key and inside the entry. The key tells the client which
// rule failed: check_entry_names uses "unique", "filename" and "file_path".
Error bad_name_error(const std::string& field, const std::string& key) {
  return se::ValidationError({{field, se::ValidationErrorField{field, key, ""}}}).error();
}

// A name that stays one file of the package's folder: no folder part, not "." or "..".
bool plain_file_name(const std::string& n) {
  if (n.empty() || n == "." || n == "..") return false;
  // The explicit length 3 keeps the NUL in the set, since a view built from the bare literal would
  // end before it. So "a/b" and "a\b" are refused, while "a..b" passes because only the whole
  // names "." and ".." are special.
  return n.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

Theme model_from_rows(const models::Theme& t, const std::vector<models::ThemeFont>& fonts) {
  Theme m;
  m.Base = t.Base;
  m.OwnerID = t.OwnerId;
  m.Name = t.Name;
  m.Description = t.Description;
  m.SystemName = t.SystemName;
  m.StorageDirPath = t.StorageDirPath;
  m.CSS = t.Css;
  m.Javascript = t.Javascript;
  m.CSSFile.Path = t.CssFilePath;
  m.JavascriptFile.Path = t.JavascriptFilePath;
  // An empty path column means no icon, whatever the file name column says. fill_row writes the
  // reverse, storing empty strings for an absent icon or logo, so the two must change together.
  if (!t.IconFilePath.empty()) m.Icon = StorageFile{t.IconFileName, t.IconFilePath};
  if (!t.LogoFilePath.empty()) m.Logo = StorageFile{t.LogoFileName, t.LogoFilePath};
  for (const auto& f : fonts) m.Fonts.push_back({f.Id, {f.FileName, f.FilePath}});
  return m;
}

// Every column but the id, times and owner.
void fill_row(models::Theme& row, const Theme& t) {
  // Copies paths as they stand in the theme, so it must run after save_zip has pointed them into
  // the new folder. Before that they would still be the client's temporary paths.
  row.Name = t.Name;
  row.Description = t.Description;
  row.SystemName = t.SystemName;
  row.StorageDirPath = t.StorageDirPath;
  row.Css = t.CSS;
  row.CssFilePath = t.CSSFile.Path;
  row.Javascript = t.Javascript;
  row.JavascriptFilePath = t.JavascriptFile.Path;
  row.IconFilePath = t.Icon ? t.Icon->Path : "";
  row.IconFileName = t.Icon ? t.Icon->Name : "";
  row.LogoFilePath = t.Logo ? t.Logo->Path : "";
  row.LogoFileName = t.Logo ? t.Logo->Name : "";
}

// Where the bytes of one client file come from while a package is built.
enum class Source { temporary, stored };

// Each public method wraps errors with its own operation name, while errors meant for the client,
// such as a taken name or an unknown id, mostly go back unwrapped. Paths handed to the storage are
// relative to its root.
class useCase final : public Interface {
 public:
  useCase(Deps d, Settings s) : d_(std::move(d)), s_(s) {
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.repo);
    ::tools::di::NotNil(d_.tmp);
    ::tools::di::NotNil(d_.storage);
    ::tools::di::NotNil(d_.after_answer);
    // log_error is a callable and not a pointer, so a null pointer is passed in its place to fail
    // in the same way as the checks above.
    if (!d_.log_error) ::tools::di::NotNil(std::shared_ptr<int>());
  }

  // The callback fills the file through the descriptor and returns 0 or an errno value. It must
  // not close the descriptor, because this method does so afterwards.
  Result<UploadResult> UploadFile(const UserContext& uc, const std::function<int(int fd)>& write) override {
    auto t = d_.tmp->CreateTemp(uc, "*", s_.upload_ttl);
    if (!t) return fail_wrap(t.error(), "theme_use_case useCase UploadFile SaveTemp failed");
    int e = write(t->file.fd());
    // The close runs whatever the callback returned, but its error counts only when the write
    // succeeded. A write result of 0 and a close result of 28 give 28; a write result of 5 stays
    // 5.
    if (int c = t->file.close(); e == 0) e = c;
    if (e != 0) {
      (void)d_.tmp->DeleteRelative(uc, t->name);
      return std::unexpected(Error(std::strerror(e)).wrap("theme_use_case useCase UploadFile SaveTemp failed"));
    }
    return UploadResult{t->name};
  }

  Result<std::uint64_t> Create(const UserContext& uc, Theme theme) override {
    // There is no id yet, so 0 is passed where Update passes the id of the theme being edited.
    auto exists = d_.repo->ThemeNameAlreadyExists(uc, 0, theme.Name);
    if (!exists) return fail_wrap(exists.error(), "theme_use_case useCase Create ThemeNameAlreadyExists failed");
    if (*exists) return std::unexpected(NameExistsError());
    KV_CHECK(check_entry_names(theme));
    auto zip = prepare_zip(uc, theme, nullptr);
    if (!zip) return fail_wrap(zip.error(), "theme_use_case useCase Create prepareZip failed");
    // The folder is written before the transaction opens, and this call also rewrites the theme's
    // paths, which the row and the font rows below are filled from. From here on, a failure has to
    // remove the folder again.
    KV_CHECK_WRAP(save_zip(uc, theme, *zip), "theme_use_case useCase Create saveZipToStorage failed");

    models::Theme row;
    fill_row(row, theme);
    // A caller without user information or a user id leaves the row's owner at its default.
    if (const auto* info = uc.CurrentUserInfo(); info && info->user_id) row.OwnerId = *info->user_id;
    std::uint64_t id = 0;
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      id = KV_TRY_WRAP(d_.repo->CreateTheme(tx, row), "theme_use_case useCase Create CreateTheme failed");
      for (const auto& f : theme.Fonts) {
        models::ThemeFont fr;
        fr.FilePath = f.FontFile.Path;
        fr.FileName = f.FontFile.Name;
        KV_TRY_WRAP(d_.repo->AddFont(tx, id, fr), "theme_use_case useCase Create AddFont failed");
      }
      return {};
    });
    if (!st) {
      remove_folder(uc, theme.StorageDirPath, "Create");
      return fail_wrap(st.error(), "theme_use_case useCase Create Transaction failed");
    }
    audit(uc, "GlobalThemeCreate", {{id, theme.Name}});
    return id;
  }

  // Builds a complete new package even when only a text field changed, then replaces the rows and
  // drops the old folder. If the theme is the selected one, the global folder is rebuilt within
  // the same transaction.
  Status Update(const UserContext& uc, std::uint64_t id, Theme theme) override {
    auto exists = d_.repo->ThemeNameAlreadyExists(uc, id, theme.Name);
    if (!exists) return fail_wrap(exists.error(), "theme_use_case useCase Update ThemeNameAlreadyExists failed");
    if (*exists) return std::unexpected(NameExistsError());
    KV_CHECK(check_entry_names(theme));

    std::optional<Error> verdict;  // an answer for the client, not a failure of the transaction
    std::string old_folder, new_folder;
    // Taken before the transaction opens, as in SelectAsGlobal. Waiting for the mutex while
    // holding a locked theme row could deadlock with a call that takes the two in the other order.
    std::lock_guard global(global_mu_);
    GlobalSwap swap(*this);
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto stored = d_.repo->GetThemeForUpdate(tx, id);
      if (!stored) return fail_wrap(stored.error(), "theme_use_case useCase Update GetThemeForUpdate failed");
      if (!stored->found) {
        verdict = not_found_error();
        // Returning an error ends the transaction as failed. The copy in verdict lets the client
        // get the plain 404 instead of the wrapped transaction error.
        return std::unexpected(*verdict);
      }
      auto fonts = d_.repo->GetAssociatedFonts(tx, id);
      if (!fonts) return fail_wrap(fonts.error(), "theme_use_case useCase Update GetAssociatedFonts failed");
      // The stored paths are needed to recognise files the client keeps: prepare_zip reads those
      // from the old folder, so that folder must survive until the new package is written.
      const Theme old = model_from_rows(stored->theme, *fonts);
      old_folder = old.StorageDirPath;

      auto zip = prepare_zip(tx, theme, &old);
      if (!zip) return fail_wrap(zip.error(), "theme_use_case useCase Update prepareZipForUpdate failed");
      KV_CHECK_WRAP(save_zip(tx, theme, *zip), "theme_use_case useCase Update saveZipToStorage failed");
      // Set only once save_zip has succeeded, because save_zip cleans up after its own failure. An
      // empty value therefore tells the rollback below that there is nothing to remove.
      new_folder = theme.StorageDirPath;

      // Starting from the stored row keeps the id, times and owner, which fill_row does not touch.
      models::Theme row = stored->theme;
      fill_row(row, theme);
      KV_CHECK_WRAP(d_.repo->UpdateTheme(tx, row), "theme_use_case useCase Update UpdateTheme failed");
      // The font rows are replaced as a whole, kept fonts included, because each file now has a
      // path in the new folder.
      KV_CHECK_WRAP(d_.repo->RemoveFonts(tx, id), "theme_use_case useCase Update RemoveFonts failed");
      for (const auto& f : theme.Fonts) {
        models::ThemeFont fr;
        fr.FilePath = f.FontFile.Path;
        fr.FileName = f.FontFile.Name;
        KV_TRY_WRAP(d_.repo->AddFont(tx, id, fr), "theme_use_case useCase Update AddFont failed");
      }
      auto selected = d_.repo->GetSelectedTheme(tx);
      if (!selected) return fail_wrap(selected.error(), "theme_use_case useCase Update GetSelectedTheme failed");
      if (selected->found && selected->theme.Base.Id == id) {
        KV_CHECK_WRAP(swap.stage(tx, theme), "theme_use_case useCase Update saveGlobalToStaticStorage failed");
        // The rename comes last, after the other database steps have succeeded, so little remains
        // that could force it to be undone. An error here also fails the transaction, which keeps
        // the rows and the global folder in step.
        KV_CHECK_WRAP(swap.swap_in(), "theme_use_case useCase Update saveGlobalToStaticStorage failed");
      }
      return {};
    });
    if (!st) {
      swap.undo(uc);
      if (!new_folder.empty()) remove_folder(uc, new_folder, "Update");
      if (verdict) return std::unexpected(*verdict);
      return fail_wrap(st.error(), "theme_use_case useCase Update Transaction failed");
    }
    swap.commit(uc);
    // Runs only after the commit, since a rollback would leave the row pointing at the old folder.
    // The comparison guards against deleting the package just written should both names be equal.
    if (!old_folder.empty() && old_folder != new_folder) remove_folder(uc, old_folder, "Update");
    audit(uc, "GlobalThemeUpdate", {{id, theme.Name}});
    return {};
  }

  Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) override {
    std::lock_guard global(global_mu_);
    auto deleted = d_.repo->Delete(uc, ids);
    if (!deleted) return fail_wrap(deleted.error(), "theme_use_case useCase Delete Delete failed");
    // Works from the rows the repository reports as deleted, not from the requested ids, and the
    // audit below does the same. Rows go first, so a folder that cannot be removed is only logged.
    for (const auto& t : *deleted) {
      if (!t.StorageDirPath.empty()) remove_folder(uc, t.StorageDirPath, "Delete");
    }
    auto selected = d_.repo->GetSelectedTheme(uc);
    if (!selected) return fail_wrap(selected.error(), "theme_use_case useCase Delete GetSelectedTheme failed");
    // The selection is read again after the delete: if none is left, the global copy belongs to no
    // theme. It may be missing because no theme needs to have been selected before.
    if (!selected->found) remove_folder(uc, kGlobalFolder, "Delete", /*may_be_missing=*/true);
    std::vector<std::pair<std::uint64_t, std::string>> done;
    for (const auto& t : *deleted) done.emplace_back(t.Base.Id, t.Name);
    audit(uc, "GlobalThemeDelete", done);
    return {};
  }

  Result<Theme> Get(const UserContext& uc, std::uint64_t id) override { return get_with_fonts(uc, id); }

  Status SelectAsGlobal(const UserContext& uc, std::uint64_t id) override {
    std::lock_guard global(global_mu_);
    GlobalSwap swap(*this);
    std::optional<models::Theme> chosen;
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto t = d_.repo->GetThemeForUpdate(tx, id);
      if (!t) return fail_wrap(t.error(), "theme_use_case useCase SelectAsGlobal GetThemeForUpdate failed");
      // An unknown id and a theme that is already selected both end as success without changes.
      // Nothing is staged and chosen stays empty, so the commit below does nothing and no audit
      // record is written.
      if (!t->found) return {};
      auto selected = d_.repo->GetSelectedTheme(tx);
      if (!selected)
        return fail_wrap(selected.error(), "theme_use_case useCase SelectAsGlobal GetSelectedTheme failed");
      if (selected->found && selected->theme.Base.Id == id) return {};
      auto fonts = d_.repo->GetAssociatedFonts(tx, id);
      if (!fonts) return fail_wrap(fonts.error(), "theme_use_case useCase SelectAsGlobal GetAssociatedFonts failed");
      // Staging comes before the selection changes because it does the slow and fallible work,
      // reading the stored files and writing a folder beside the live one. The live folder is not
      // touched until swap_in, after the last database write.
      KV_CHECK_WRAP(swap.stage(tx, model_from_rows(t->theme, *fonts)),
                    "theme_use_case useCase SelectAsGlobal saveGlobalToStaticStorage failed");
      KV_CHECK_WRAP(d_.repo->UpdateTheme(tx, t->theme), "theme_use_case useCase SelectAsGlobal UpdateTheme failed");
      KV_CHECK_WRAP(d_.repo->DropSelectedTheme(tx), "theme_use_case useCase SelectAsGlobal DropSelectedTheme failed");
      KV_CHECK_WRAP(d_.repo->SaveAsSelectedTheme(tx, id),
                    "theme_use_case useCase SelectAsGlobal SaveAsSelectedTheme failed");
      KV_CHECK_WRAP(swap.swap_in(), "theme_use_case useCase SelectAsGlobal saveGlobalToStaticStorage failed");
      chosen = t->theme;
      return {};
    });
    if (!st) {
      swap.undo(uc);
      return std::unexpected(st.error());
    }
    swap.commit(uc);
    if (chosen) audit(uc, "GlobalThemeSelect", {{id, chosen->Name}});
    return {};
  }

  Status ResetSelectedGlobal(const UserContext& uc) override {
    std::lock_guard global(global_mu_);
    KV_CHECK_WRAP(d_.repo->DropSelectedTheme(uc),
                  "theme_use_case useCase ResetSelectedGlobal DropSelectedTheme failed");
    KV_CHECK_WRAP(d_.storage->Delete(uc, kGlobalFolder), "theme_use_case useCase ResetSelectedGlobal Delete failed");
    // Submits its own task because audit() writes nothing for an empty theme list, and a reset
    // names no theme.
    if (const auto* found = uc.TryGetUserLogger()) {
      auto task = [log = *found] { log.Log("GlobalThemeReset", {}); };
      if (!d_.after_answer->try_submit(task)) task();
    }
    return {};
  }

  Result<std::optional<Theme>> GetCurrentSelectedTheme(const UserContext& uc) override {
    // Open to every caller on every page load: one round trip for the theme and its fonts.
    auto current = d_.repo->GetSelectedThemeWithFonts(uc);
    if (!current) return fail_wrap(current.error(), "theme_use_case useCase GetCurrentSelectedTheme failed");
    if (!current->selected.found) return std::optional<Theme>();
    return std::optional<Theme>(model_from_rows(current->selected.theme, current->fonts));
  }

  Result<ExportResult> Export(const UserContext& uc, std::uint64_t id) override {
    auto t = get_with_fonts(uc, id);
    if (!t) return std::unexpected(t.error());
    // The folder is packed as it lies in storage. Import can read the result back because it picks
    // files by base name, so the fonts/ folder in front of a font does not matter.
    auto zip = d_.storage->ZipDirectory(uc, t->StorageDirPath);
    if (!zip) return fail_wrap(zip.error(), "theme_use_case useCase Export ZipDirectory failed");
    return ExportResult{t->Name, std::move(*zip)};
  }

  Result<Theme> Import(const UserContext& uc, std::string_view archive) override {
    // An archive that names a file twice is read as it comes: the later entry of a name is the one taken.
    auto opened = ::tools::zip::Reader::FromMemory(archive, ::tools::zip::Reader::Names::repeated);
    if (!opened) return fail_wrap(opened.error(), "theme_use_case useCase Import NewReader failed");
    return Import(uc, *opened);
  }

  // Sorts the archive's files into a Theme without saving it: text goes into the CSS and
  // Javascript fields, other files into the temporary area. The result carries temporary paths,
  // which are what Create and Update expect for new files.
  Result<Theme> Import(const UserContext& uc, const ::tools::zip::Reader& archive) override {
    const auto* reader = &archive;
    if (auto st = ::tools::zip::CheckLimits(*reader, s_.unzip); !st) return std::unexpected(InvalidZipError());
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < reader->size(); ++i) {
      // Maps each full entry name to its last index. With styles.css at 0 and 2, the map holds 2
      // and the loop below skips 0. Entries that cannot be read are passed over here and reported
      // by that loop.
      if (auto e = reader->entry(i)) last[e->name] = i;
    }
    Theme out;
    bool taken = false;
    // Records that the budget stopped the read. Without it, a callback that returns false could
    // not be told apart from a damaged entry, and the two give different errors.
    bool over = false;
    // The entry's inflated bytes, bounded per entry and for the whole archive.
    ::tools::zip::InflateBudget budget(s_.unzip);
    auto inflate = [&](std::size_t i) -> Result<std::string> {
      std::string bytes;
      budget.start_entry();
      auto st = reader->read(i, [&](std::string_view piece) {
        if (!budget.add(piece.size())) {
          over = true;
          return false;
        }
        bytes.append(piece);
        return true;
      });
      if (over) return std::unexpected(InvalidZipError());
      if (!st) return fail_wrap(st.error(), "theme_use_case useCase Import Open failed");
      return bytes;
    };
    // The entry streamed into a temporary file, bounded as it is inflated.
    auto keep = [&](std::size_t i, const std::string& base) -> Result<StorageFile> {
      Status read = {};
      budget.start_entry();
      auto r = UploadFile(uc, [&](int fd) {
        ::tools::fsutil::File f(fd);
        int e = 0;
        read = reader->read(i, [&](std::string_view piece) {
          if (!budget.add(piece.size())) {
            over = true;
            return false;
          }
          if (f.write_all(piece)) return true;
          // Must not be 0, because UploadFile would take that as success and keep a partly written
          // file; EIO stands in when errno is not set.
          e = errno != 0 ? errno : EIO;
          return false;
        });
        // UploadFile owns the descriptor and closes it after this callback, so the wrapper has to
        // let go of it first.
        f.release();
        return e != 0 ? e : (read ? 0 : EIO);
      });
      // The order of these checks matters: a failed read also makes UploadFile fail, with a bare
      // EIO, so the more exact causes are looked at before r.
      if (over) return std::unexpected(InvalidZipError());
      if (!read) return fail_wrap(read.error(), "theme_use_case useCase Import Open failed");
      if (!r) return fail_wrap(r.error(), "theme_use_case useCase Import saveToTmpStorageFromZip failed");
      return StorageFile{base, r->RelativePath};
    };
    for (std::size_t i = 0; i < reader->size(); ++i) {
      auto e = reader->entry(i);
      if (!e) return fail_wrap(e.error(), "theme_use_case useCase Import Open failed");
      if (e->is_dir || last[e->name] != i) continue;
      std::string name = e->name;
      while (!name.empty() && name.back() == '/') name.pop_back();
      const auto slash = name.rfind('/');
      const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      const auto dot = base.rfind('.');
      // The extension keeps its dot and its case: "pkg/fonts/a.b.ttf" gives base "a.b.ttf" and
      // extension ".ttf", while "Logo.PNG" gives ".PNG", matches no branch and is skipped.
      const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
      if (base == "styles.css") {
        out.CSS = KV_TRY(inflate(i));
      } else if (base == "script.js") {
        out.Javascript = KV_TRY(inflate(i));
      } else if (ext == ".ico") {
        // Duplicates were settled by full name only, so "a/x.ico" and "b/y.ico" both arrive here.
        // A theme has one icon and one logo, so a second one rejects the archive. For styles.css
        // and script.js the later entry replaces the earlier.
        if (out.Icon) return std::unexpected(InvalidZipError());
        out.Icon = KV_TRY(keep(i, base));
      } else if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".svg") {
        if (out.Logo) return std::unexpected(InvalidZipError());
        out.Logo = KV_TRY(keep(i, base));
      } else if (ext == ".ttf" || ext == ".otf") {
        out.Fonts.push_back({0, KV_TRY(keep(i, base))});
      } else {
        continue;
      }
      taken = true;
    }
    // Unknown files are ignored, but an archive made up only of them, or an empty one, is refused.
    if (!taken) return std::unexpected(InvalidZipError());
    return out;
  }

  Result<ListViewResult> ListView(const UserContext& uc, const tr::QueryListViewParams& params) override {
    auto page = d_.repo->ListView(uc, params);
    if (!page) return fail_wrap(page.error(), "theme_use_case useCase ListView ListView failed");
    return ListViewResult{std::move(page->rows), page->total};
  }

 private:
  Result<Theme> get_with_fonts(const Ctx& ctx, std::uint64_t id) {
    auto t = d_.repo->GetTheme(ctx, id);
    if (!t) return fail_wrap(t.error(), "theme_use_case useCase getWithFonts GetTheme failed");
    if (!t->found) return std::unexpected(not_found_error());
    auto fonts = d_.repo->GetAssociatedFonts(ctx, id);
    if (!fonts) return fail_wrap(fonts.error(), "theme_use_case useCase getWithFonts GetAssociatedFonts failed");
    return model_from_rows(t->theme, *fonts);
  }

  // Client names become entry names of one folder: each a plain file name, none repeated, none the fonts'
  // folder when there are fonts; client paths stay inside their area.
  static Status check_entry_names(const Theme& t) {
    // Seeded with the two entries prepare_zip writes itself, so an icon named "script.js" is
    // refused. Fonts are claimed with their folder prefix and may share a name with the icon or
    // logo, but not with each other.
    std::set<std::string> taken = {"styles.css", "script.js"};
    if (!t.Fonts.empty()) taken.insert("fonts");
    auto claim = [&](const std::string& field, const std::string& entry) -> Status {
      if (!taken.insert(entry).second) return std::unexpected(bad_name_error(field, "unique"));
      return {};
    };
    auto path_ok = [](const std::string& path) {
      // A path that cleans to nothing is refused as well, since it names no file.
      auto clean = ::tools::fsutil::CleanRelativeText(path);
      return clean && !clean->empty();
    };
    if (t.Icon) {
      if (!plain_file_name(t.Icon->Name)) return std::unexpected(bad_name_error("icon", "filename"));
      if (!path_ok(t.Icon->Path)) return std::unexpected(bad_name_error("icon", "file_path"));
      KV_CHECK(claim("icon", t.Icon->Name));
    }
    if (t.Logo) {
      if (!plain_file_name(t.Logo->Name)) return std::unexpected(bad_name_error("logo", "filename"));
      if (!path_ok(t.Logo->Path)) return std::unexpected(bad_name_error("logo", "file_path"));
      KV_CHECK(claim("logo", t.Logo->Name));
    }
    for (const auto& f : t.Fonts) {
      if (!plain_file_name(f.FontFile.Name)) return std::unexpected(bad_name_error("fonts", "filename"));
      if (!path_ok(f.FontFile.Path)) return std::unexpected(bad_name_error("fonts", "file_path"));
      KV_CHECK(claim("fonts", "fonts/" + f.FontFile.Name));
    }
    return {};
  }

  Result<std::string> read_file(const Ctx& ctx, const std::string& path, Source from) {
    auto f = from == Source::stored ? d_.storage->Get(ctx, path) : d_.tmp->OpenRelative(ctx, path);
    if (!f) return std::unexpected(f.error());
    auto bytes = f->read_all();
    // A failed close is only logged: the read is already done, and its outcome is what the caller
    // gets.
    if (int e = f->close(); e != 0)
      d_.log_error(fmt::format("theme_use_case useCase close {} failed: errno {}", path, e));
    return bytes;
  }

  // The bytes of a client file: from the stored theme when its path is one of the stored theme's (an
  // update keeping a file), else from the temporary area.
  Result<std::string> file_bytes(const Ctx& ctx, const StorageFile& f, const std::vector<std::string>& stored_paths) {
    // Only an exact match with a listed path reads from theme storage. Any other path, including
    // one in another theme's folder, is looked up in the temporary area.
    for (const auto& p : stored_paths) {
      if (!p.empty() && p == f.Path) return read_file(ctx, f.Path, Source::stored);
    }
    return read_file(ctx, f.Path, Source::temporary);
  }

  // The package in memory; old is the stored theme for an update.
  Result<std::string> prepare_zip(const Ctx& ctx, const Theme& t, const Theme* old) {
    auto w = KV_TRY(::tools::zip::Writer::ToMemory());
    KV_CHECK(w.add_bytes("styles.css", t.CSS));
    KV_CHECK(w.add_bytes("script.js", t.Javascript));
    if (t.Icon) {
      // Each slot accepts only its own old path: an icon pointing at the old logo's path is looked
      // up in the temporary area. Fonts may match any of the old theme's fonts, so they can be
      // reordered or renamed.
      std::vector<std::string> keep;
      if (old && old->Icon) keep.push_back(old->Icon->Path);
      KV_CHECK(w.add_bytes(t.Icon->Name, KV_TRY(file_bytes(ctx, *t.Icon, keep))));
    }
    if (t.Logo) {
      std::vector<std::string> keep;
      if (old && old->Logo) keep.push_back(old->Logo->Path);
      KV_CHECK(w.add_bytes(t.Logo->Name, KV_TRY(file_bytes(ctx, *t.Logo, keep))));
    }
    std::vector<std::string> stored_fonts;
    if (old) {
      for (const auto& f : old->Fonts) stored_fonts.push_back(f.FontFile.Path);
    }
    for (const auto& f : t.Fonts) {
      KV_CHECK(w.add_bytes("fonts/" + f.FontFile.Name, KV_TRY(file_bytes(ctx, f.FontFile, stored_fonts))));
    }
    return w.close();
  }

  // Unpacks the package into a new folder and points the theme's paths into it.
  Status save_zip(const Ctx& ctx, Theme& t, const std::string& zip) {
    // The folder can be set even when the status is an error, which means part of the package may
    // be on disk and has to be removed.
    auto [folder, st] = d_.storage->SaveZip(ctx, kThemesNamespace, zip);
    if (!st) {
      if (!folder.empty()) remove_folder(ctx, folder, "saveZipToStorage");
      return std::unexpected(st.error());
    }
    t.StorageDirPath = folder;
    // These paths must mirror the entry names used in prepare_zip. With folder F and an icon named
    // a.ico, the icon path becomes F/a.ico, and a font b.ttf becomes F/fonts/b.ttf.
    t.CSSFile.Path = folder + "/styles.css";
    t.JavascriptFile.Path = folder + "/script.js";
    if (t.Icon) t.Icon->Path = folder + "/" + t.Icon->Name;
    if (t.Logo) t.Logo->Path = folder + "/" + t.Logo->Name;
    for (auto& f : t.Fonts) f.FontFile.Path = folder + "/fonts/" + f.FontFile.Name;
    return {};
  }

  // Removals that follow the database are logged when they fail, never returned.
  void remove_folder(const Ctx& ctx, const std::string& folder, const char* op, bool may_be_missing = false) {
    // Cleanup has to run even if the request was cancelled, which may be the very reason for it.
    // The timeout of 30 seconds takes over as the limit.
    const Ctx bounded = ctx.without_cancel().with_timeout(std::chrono::seconds(30));
    std::error_code ec;
    if (may_be_missing && !std::filesystem::exists(d_.storage->root() + "/" + folder, ec)) return;
    if (auto st = d_.storage->Delete(bounded, folder); !st) {
      d_.log_error(fmt::format("theme_use_case useCase {} remove {} failed: {}", op, folder, st.error().what()));
    }
  }

  void audit(const UserContext& uc, const std::string& action,
             std::vector<std::pair<std::uint64_t, std::string>> themes) {
    const auto* found = uc.TryGetUserLogger();
    if (!found || themes.empty()) return;
    // The logger, action and names are captured by value because the task can run after this call
    // has returned. If the queue refuses it, the task runs at once on the calling thread, so the
    // record is not dropped.
    auto task = [log = *found, action, themes = std::move(themes)] {
      for (const auto& [id, name] : themes)
        log.Log(action, {AuditParam{"id", std::to_string(id)}, AuditParam{"name", name}});
    };
    if (!d_.after_answer->try_submit(task)) task();
  }

  // The global folder of one selection: built beside "themes/global", swapped in by rename, and swapped back
  // when the transaction around it fails. Callers hold global_mu_.
  class GlobalSwap {
   public:
    // Call stage, then swap_in, both inside the transaction, and afterwards exactly one of undo or
    // commit. Both of those accept an object on which nothing was staged.
    explicit GlobalSwap(useCase& u) : u_(u) {}
    // Writes the theme's global files into a new folder beside the global one.
    Status stage(const Ctx& ctx, const Theme& t) {
      auto zip = u_.prepare_global_zip(ctx, t);
      if (!zip) return std::unexpected(zip.error().wrap("prepareZipForSelectGlobal failed"));
      // The staged folder is a sibling of the global one under the same root, so going live takes
      // a rename and no copying. The clock value keeps its name apart from earlier leftovers.
      staged_ = std::string(kGlobalFolder) + ".new-" + fsr_stamp();
      if (auto st = u_.d_.storage->SaveZipToStaticStorage(ctx, staged_, *zip); !st) {
        discard(ctx, staged_);
        staged_.clear();
        return st;
      }
      return {};
    }
    // The staged folder becomes the global one; the previous one is kept aside until commit().
    Status swap_in() {
      if (staged_.empty()) return {};
      std::error_code ec;
      const auto global = abs(kGlobalFolder);
      // The current folder has to move aside first, because a rename does not replace a directory
      // that has content. On a first selection there is none, and previous_ stays empty.
      if (std::filesystem::exists(global, ec)) {
        previous_ = std::string(kGlobalFolder) + ".old-" + fsr_stamp();
        std::filesystem::rename(global, abs(previous_), ec);
        if (ec) {
          previous_.clear();
          return std::unexpected(Error("rename of the global folder failed: " + ec.message()));
        }
      }
      std::filesystem::rename(abs(staged_), global, ec);
      if (ec) {
        // The old folder was already moved, so it returns to its place. swapped_ is still false,
        // and undo then only has to discard the staged folder.
        put_back();
        return std::unexpected(Error("rename of the new global folder failed: " + ec.message()));
      }
      swapped_ = true;
      return {};
    }
    // The transaction failed: the previous global folder comes back, the new one goes.
    void undo(const Ctx& ctx) {
      // With staged_ ending in .new-5 and previous_ in .old-6, the live folder goes back to
      // .new-5, then .old-6 becomes the global folder, and .new-5 is deleted below. The global
      // name has to be free before put_back can use it.
      if (swapped_) {
        std::error_code ec;
        std::filesystem::rename(abs(kGlobalFolder), abs(staged_), ec);
        if (ec) u_.d_.log_error("theme_use_case useCase global folder swap back failed: " + ec.message());
        put_back();
        swapped_ = false;
      }
      if (!staged_.empty() && std::filesystem::exists(abs(staged_))) discard(ctx, staged_);
      staged_.clear();
    }
    // The transaction committed: the previous global folder goes.
    void commit(const Ctx& ctx) {
      // The staged folder needs no removal, as it now is the global folder under its new name.
      if (!previous_.empty()) discard(ctx, previous_);
      previous_.clear();
      staged_.clear();
      swapped_ = false;
    }

   private:
    std::string abs(const std::string& rel) const { return u_.d_.storage->root() + "/" + rel; }
    std::string fsr_stamp() const {
      return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    }
    void put_back() {
      if (previous_.empty()) return;
      std::error_code ec;
      std::filesystem::rename(abs(previous_), abs(kGlobalFolder), ec);
      if (ec) u_.d_.log_error("theme_use_case useCase global folder restore failed: " + ec.message());
      previous_.clear();
    }
    void discard(const Ctx& ctx, const std::string& rel) { u_.remove_folder(ctx, rel, "global", true); }

    useCase& u_;
    std::string staged_, previous_;
    // True only after both renames have succeeded; it tells undo whether the global name holds the
    // new folder.
    bool swapped_ = false;
  };

  // The logo as the global folder's logo.svg: an SVG file as it is, any other image embedded.
  static std::string logo_document(const std::string& path, const std::string& bytes) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    std::string ext;
    // A dot counts only after the last slash, so a dotted folder name is not taken for an
    // extension. For "F/pic.png" the extension is ".png" and the embedded type becomes image/png.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot);
    if (ext == ".svg") return bytes;
    const std::string subtype = ext.empty() ? "" : ext.substr(1);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100\" "
           "height=\"100\"><image width=\"100\" height=\"100\" xlink:href=\"data:image/" +
           subtype + ";base64," + ::tools::encoding::Base64Encode(bytes) + "\"/></svg>";
  }

  // Reads every file from theme storage, so the theme must already be saved: Update calls this
  // after save_zip has moved the paths. Icon and logo get fixed entry names whatever the client
  // called them, while fonts keep theirs.
  Result<std::string> prepare_global_zip(const Ctx& ctx, const Theme& t) {
    auto w = KV_TRY(::tools::zip::Writer::ToMemory());
    KV_CHECK(w.add_bytes("styles.css", t.CSS));
    KV_CHECK(w.add_bytes("script.js", t.Javascript));
    if (t.Icon) KV_CHECK(w.add_bytes("icon.ico", KV_TRY(read_file(ctx, t.Icon->Path, Source::stored))));
    if (t.Logo) {
      auto bytes = KV_TRY(read_file(ctx, t.Logo->Path, Source::stored));
      KV_CHECK(w.add_bytes("logo.svg", logo_document(t.Logo->Path, bytes)));
    }
    for (const auto& f : t.Fonts) {
      KV_CHECK(w.add_bytes("fonts/" + f.FontFile.Name, KV_TRY(read_file(ctx, f.FontFile.Path, Source::stored))));
    }
    return w.close();
  }

  Deps d_;
  Settings s_;
  // Serialises the steps that read the selection and write the global folder.
  std::mutex global_mu_;
};

}  // namespace

// The constructor's dependency checks run here, when the object is wired up, and not at the first
// request.
std::shared_ptr<Interface> NewUseCase(Deps deps, Settings settings) {
  return std::make_shared<useCase>(std::move(deps), settings);
}

}  // namespace manager::internal::use_cases::theme_use_case
