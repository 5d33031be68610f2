#pragma once
// The theme store: theme rows, their font rows, the global selection and the list view. Every statement
// runs on the transaction the context carries, else on the shared handle; the store never opens one.
// "Not found" is never an error: the reads of one theme answer found = false.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/records.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::theme_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A page of view_theme. OrderBy must be one of ListViewColumns() (empty: newest first) and OrderDirection
// empty, ASC or DESC; anything else is refused before a statement is sent. Search is matched
// case-insensitively as a substring of the view's search text, "%" and "_" taken literally.
struct QueryListViewParams {
  std::string OrderBy, OrderDirection;
  std::int64_t Limit = 30, Offset = 0;
  std::string Search;
};

struct ListViewPage {
  std::vector<models::ViewTheme> rows;
  std::int64_t total = 0;  // rows under the filter, before paging
};

struct FoundTheme {
  models::Theme theme;
  bool found = false;
};

struct SelectedWithFonts {
  FoundTheme selected;
  std::vector<models::ThemeFont> fonts;
};

// The columns a theme list may be ordered by.
const std::vector<std::string_view>& ListViewColumns();

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts font with its ThemeId set to theme_id (an Id of 0 lets the database number it); answers the id.
  virtual Result<std::uint64_t> AddFont(const Ctx& ctx, std::uint64_t theme_id, models::ThemeFont font) = 0;
  // Inserts the theme (create_date and update_date now) and answers its id.
  virtual Result<std::uint64_t> CreateTheme(const Ctx& ctx, const models::Theme& theme) = 0;
  // Deletes the themes among ids (their fonts and selection go with them) and answers the deleted rows;
  // ids naming no theme are skipped.
  virtual Result<std::vector<models::Theme>> Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Removes every selection row.
  virtual Status DropSelectedTheme(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::ThemeFont>> GetAssociatedFonts(const Ctx& ctx, std::uint64_t theme_id) = 0;
  virtual Result<FoundTheme> GetSelectedTheme(const Ctx& ctx) = 0;
  // The selected theme with its fonts (found false: none). This default asks GetSelectedTheme and then
  // GetAssociatedFonts; the database repository answers with one statement.
  virtual Result<SelectedWithFonts> GetSelectedThemeWithFonts(const Ctx& ctx) {
    SelectedWithFonts out{KV_TRY(GetSelectedTheme(ctx)), {}};
    if (out.selected.found) out.fonts = KV_TRY(GetAssociatedFonts(ctx, out.selected.theme.Base.Id));
    return out;
  }
  virtual Result<FoundTheme> GetTheme(const Ctx& ctx, std::uint64_t theme_id) = 0;
  // As GetTheme, with the row locked until the context's transaction ends (the statement's end without one).
  virtual Result<FoundTheme> GetThemeForUpdate(const Ctx& ctx, std::uint64_t theme_id) = 0;
  virtual Result<ListViewPage> ListView(const Ctx& ctx, const QueryListViewParams& params) = 0;
  virtual Status RemoveFonts(const Ctx& ctx, std::uint64_t theme_id) = 0;
  // Stores theme_id as selected; an id already stored stays one row.
  virtual Status SaveAsSelectedTheme(const Ctx& ctx, std::uint64_t theme_id) = 0;
  // A theme other than theme_id (0 excludes none) bears exactly this name, case included.
  virtual Result<bool> ThemeNameAlreadyExists(const Ctx& ctx, std::uint64_t theme_id, const std::string& name) = 0;
  // Writes every column of the row theme.Base.Id names but create_date; update_date becomes now.
  virtual Status UpdateTheme(const Ctx& ctx, const models::Theme& theme) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::theme_repo
