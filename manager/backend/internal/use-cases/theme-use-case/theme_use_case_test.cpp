/*
 * Runs the theme use case against a real PostgreSQL database and real folders, so the tests
 * compare rows, stored paths and file bytes with each other. The fixture gives each test a
 * migrated database and a temporary directory that holds both the storage root and the upload
 * area. Tests go the way a client does: they upload bytes, put the returned paths into a theme,
 * call the use case, then read the folders back. The theme repository is wrapped so that a
 * transaction can be made to break on demand. Small helpers build ZIP archives, one of them byte
 * by byte, for the import cases.
 */
#include "manager/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::use_cases::theme_use_case {
namespace {

namespace fs = std::filesystem;
namespace fsr = repository::file_system_repo;
namespace tr = repository::theme_repo;
namespace se = ::tools::server_errors;
using namespace std::chrono_literals;

using ::tools::testing::files_under;

std::string read(const fs::path& p) { return ::tools::testing::slurp(p); }

// The theme store with AddFont failing on demand: a transaction that breaks after the folder is written.
class FailingFonts final : public tr::Repository {
 public:
  explicit FailingFonts(std::shared_ptr<tr::Repository> r) : r_(std::move(r)) {}
  // Switches a test flips between calls, both off at first. They are atomic because the repository
  // may be called from several threads.
  std::atomic<bool> fail{false}, fail_select{false};
  Result<std::uint64_t> AddFont(const Ctx& c, std::uint64_t id, models::ThemeFont f) override {
    // Refuses before the real store is reached. The error comes back inside the caller's
    // transaction, which then has to undo the rows and the folder made so far.
    if (fail) return std::unexpected(::tools::platform::Error("add font refused"));
    return r_->AddFont(c, id, std::move(f));
  }
  Result<std::uint64_t> CreateTheme(const Ctx& c, const models::Theme& t) override { return r_->CreateTheme(c, t); }
  Result<std::vector<models::Theme>> Delete(const Ctx& c, const std::vector<std::uint64_t>& ids) override {
    return r_->Delete(c, ids);
  }
  Status DropSelectedTheme(const Ctx& c) override { return r_->DropSelectedTheme(c); }
  Result<std::vector<models::ThemeFont>> GetAssociatedFonts(const Ctx& c, std::uint64_t id) override {
    return r_->GetAssociatedFonts(c, id);
  }
  Result<tr::FoundTheme> GetSelectedTheme(const Ctx& c) override { return r_->GetSelectedTheme(c); }
  Result<tr::FoundTheme> GetTheme(const Ctx& c, std::uint64_t id) override { return r_->GetTheme(c, id); }
  Result<tr::FoundTheme> GetThemeForUpdate(const Ctx& c, std::uint64_t id) override {
    return r_->GetThemeForUpdate(c, id);
  }
  Result<tr::ListViewPage> ListView(const Ctx& c, const tr::QueryListViewParams& p) override {
    return r_->ListView(c, p);
  }
  Status RemoveFonts(const Ctx& c, std::uint64_t id) override { return r_->RemoveFonts(c, id); }
  Status SaveAsSelectedTheme(const Ctx& c, std::uint64_t id) override {
    // Breaks the selection at its database step, so a test can see whether the global folder was
    // touched by a selection that never committed.
    if (fail_select) return std::unexpected(::tools::platform::Error("selection refused"));
    return r_->SaveAsSelectedTheme(c, id);
  }
  Result<bool> ThemeNameAlreadyExists(const Ctx& c, std::uint64_t id, const std::string& n) override {
    return r_->ThemeNameAlreadyExists(c, id, n);
  }
  Status UpdateTheme(const Ctx& c, const models::Theme& t) override { return r_->UpdateTheme(c, t); }

 private:
  std::shared_ptr<tr::Repository> r_;
};

class ThemeUseCase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connection beside the pool: it runs the migrations and the count queries, while the use
    // case works through the pool and so shows the tests only what it has committed.
    conn_ = pg_.connect();
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    auto clock = std::make_shared<::tools::platform::SystemClock>();
    auto storage = fsr::NewFileStorageRepo(root(), {.info = [](const std::string&) {}}, clock);
    ASSERT_TRUE(storage) << storage.error().what();
    storage_ = *storage;
    auto tmp = fsr::NewFileSystemRepo(dir_.path().string() + "/tmp", timers_,
                                      {.error = [](const std::string&) {}, .line = [](const std::string&) {}}, clock);
    ASSERT_TRUE(tmp) << tmp.error().what();
    tmp_ = *tmp;
    // The real repository takes its connection through an extractor on the same pool as the
    // injector in make, so its calls can join the transactions the use case opens.
    repo_ = std::make_shared<FailingFonts>(tr::NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool())));
    uc_ = make({});
  }

  // Builds a further use case over the same repositories, database and folders. A test can thus
  // vary one setting, such as a short upload life or small unpacking bounds, and still check the
  // results through the fixture's helpers.
  std::shared_ptr<Interface> make(Settings s) {
    return NewUseCase({.injector = ::db_connector::tx::NewDBInjector(pg_.pool()),
                       .repo = repo_,
                       .tmp = tmp_,
                       .storage = storage_,
                       .after_answer = after_,
                       .log_error =
                           [this](const std::string& l) {
                             // The use case may log from several threads at once, as in the
                             // concurrent update test, so the list is guarded here and wherever it
                             // is read.
                             std::lock_guard g(m_);
                             errors_.push_back(l);
                           }},
                      s);
  }

  std::string root() { return dir_.path().string() + "/storage"; }
  std::string tmp_root() { return dir_.path().string() + "/tmp"; }
  // Lists whatever lies directly under "themes", in the same form as StorageDirPath, so the result
  // compares directly with stored paths. The global folder and any staged or leftover folder
  // beside it count too. With no "themes" folder yet the set is empty.
  std::set<std::string> theme_folders() {
    std::set<std::string> out;
    if (!fs::exists(root() + "/themes")) return out;
    for (auto& e : fs::directory_iterator(root() + "/themes")) out.insert("themes/" + e.path().filename().string());
    return out;
  }
  // The query must name its result column n, as in "SELECT count(*) AS n".
  std::int64_t count(const std::string& sql) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql)->get<std::int64_t>("n");
  }

  // Uploads through the given use case, or the fixture's own when none is given; the choice
  // matters because the time to live is a setting of the use case. The returned path is relative
  // to the temporary area.
  std::string upload(const std::string& bytes, Interface* uc = nullptr) {
    auto r = (uc ? uc : uc_.get())->UploadFile(ctx_, [&](int fd) {
      ::tools::fsutil::File f(fd);
      // errno is read straight after the write, before another call can change it; 0 reports
      // success.
      const int e = f.write_all(bytes) ? 0 : errno;
      // The descriptor belongs to the code that called back, so the wrapper lets go of it instead
      // of closing it at the end of the scope.
      f.release();
      return e;
    });
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
    // compile in a function returning a string. A failed upload yields an empty path.
    EXPECT_TRUE(r) << r.error().what();
    return r ? r->RelativePath : "";
  }

  // A full theme with icon, logo and two fonts, each uploaded anew on every call, so two samples
  // never share a temporary file. CSS stays unset on purpose: the style sheet must still appear in
  // the package, as an empty file.
  Theme sample(const std::string& name) {
    Theme t;
    t.Name = name;
    t.Javascript = "console.log(1)";
    t.Icon = StorageFile{"favicon.png", upload("PNG-ICON")};
    t.Logo = StorageFile{"logo.svg", upload("<svg/>")};
    t.Fonts = {{0, {"a.woff", upload("font-a")}}, {0, {"b.ttf", upload("font-b")}}};
    return t;
  }

  std::shared_ptr<::tools::user_context::UserAccessInfo> info_ = [] {
    auto i = std::make_shared<::tools::user_context::UserAccessInfo>();
    i->is_super_user = true;
    return i;
  }();
  ::tools::testing::TempDir dir_;
  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  ::tools::platform::TimerService timers_;
  std::shared_ptr<::tools::platform::Executor> after_ =
      std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "after-answer"});
  std::shared_ptr<fsr::FileStorageRepo> storage_;
  std::shared_ptr<fsr::TmpFileRepo> tmp_;
  std::shared_ptr<FailingFonts> repo_;
  // Members are destroyed in reverse order of declaration, so the fixture lets go of the use case
  // before the repositories, the executor, the database and the temporary directory it works on.
  std::shared_ptr<Interface> uc_;
  UserContext ctx_ = UserContext::New(::tools::testing::test_ctx());
  std::mutex m_;
  std::vector<std::string> errors_;
};

TEST_F(ThemeUseCase, CreateWritesExactlyThePackageAndRecordsItsPaths) {
  auto id = uc_->Create(ctx_, sample("blue"));
  ASSERT_TRUE(id) << id.error().what();
  auto t = uc_->Get(ctx_, *id);
  ASSERT_TRUE(t) << t.error().what();
  const std::string dir = t->StorageDirPath;
  // "themes/" has 7 characters and the current time in Unix nanoseconds has 19 digits, so the path
  // is 26 long.
  EXPECT_TRUE(dir.size() == 7 + 19 && dir.starts_with("themes/")) << dir;
  EXPECT_EQ(files_under(root() + "/" + dir), (std::set<std::string>{"styles.css", "script.js", "favicon.png",
                                                                    "logo.svg", "fonts/a.woff", "fonts/b.ttf"}));
  EXPECT_EQ(read(root() + "/" + dir + "/styles.css"), "");
  EXPECT_EQ(read(root() + "/" + dir + "/fonts/b.ttf"), "font-b");
  EXPECT_EQ(t->CSSFile.Path, dir + "/styles.css");
  EXPECT_EQ(t->JavascriptFile.Path, dir + "/script.js");
  ASSERT_TRUE(t->Icon && t->Logo);
  EXPECT_EQ(t->Icon->Name, "favicon.png");
  EXPECT_EQ(t->Icon->Path, dir + "/favicon.png");
  ASSERT_EQ(t->Fonts.size(), 2u);
  // The fonts are expected back in the order they were sent.
  EXPECT_EQ(t->Fonts[0].FontFile.Path, dir + "/fonts/a.woff");

  // The same name with fresh uploads must be refused as a field error on the name, and the folder
  // count of 1 below shows that the refused theme left no folder.
  auto again = uc_->Create(ctx_, sample("blue"));
  ASSERT_FALSE(again);
  const auto* e = again.error().find<se::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_EQ(e->Title, "already exists");
  EXPECT_EQ(e->Errors["name"]["key"], "exists");
  EXPECT_EQ(theme_folders().size(), 1u);
}

TEST_F(ThemeUseCase, UpdateKeepsStoredFilesRenamesFontsAndDropsWhatIsNotSent) {
  auto id = *uc_->Create(ctx_, sample("blue"));
  auto before = *uc_->Get(ctx_, id);
  Theme next = before;  // own name: the check passes
  next.CSS = "body{}";
  next.Logo.reset();
  // A font may point at a stored file instead of an upload: its bytes are taken from the old
  // folder and written under the new name. The font b.ttf is not in the list and therefore drops
  // out.
  next.Fonts = {{0, {"renamed.woff", before.Fonts[0].FontFile.Path}}};
  ASSERT_TRUE(uc_->Update(ctx_, id, next));
  auto after = *uc_->Get(ctx_, id);
  ASSERT_NE(after.StorageDirPath, before.StorageDirPath);
  // The old folder may go only after its files were read for the new package, which the icon and
  // font bytes checked below confirm.
  EXPECT_FALSE(fs::exists(root() + "/" + before.StorageDirPath));
  EXPECT_EQ(theme_folders(), std::set<std::string>{after.StorageDirPath});
  EXPECT_EQ(files_under(root() + "/" + after.StorageDirPath),
            (std::set<std::string>{"styles.css", "script.js", "favicon.png", "fonts/renamed.woff"}));
  EXPECT_EQ(read(root() + "/" + after.Icon->Path), "PNG-ICON");
  EXPECT_EQ(read(root() + "/" + after.StorageDirPath + "/fonts/renamed.woff"), "font-a");
  EXPECT_EQ(read(root() + "/" + after.CSSFile.Path), "body{}");
  EXPECT_FALSE(after.Logo);

  // An unknown id answers 404 even with valid uploads, and the folder set stays as it was.
  auto missing = uc_->Update(ctx_, 999, sample("other"));
  ASSERT_FALSE(missing);
  const auto* e = missing.error().find<se::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->HttpCode, 404);
  EXPECT_EQ(e->Message, "theme with provided id not found");
  EXPECT_EQ(theme_folders(), std::set<std::string>{after.StorageDirPath});
}

TEST_F(ThemeUseCase, FailedTransactionsRemoveTheirNewFolder) {
  auto id = *uc_->Create(ctx_, sample("blue"));
  const auto folders = theme_folders();
  repo_->fail = true;
  // The theme row is already inserted and the folder written when the first font is refused, so
  // both must be undone: the row by the rollback, the folder by the use case.
  EXPECT_FALSE(uc_->Create(ctx_, sample("green")));
  auto up = uc_->Get(ctx_, id);
  EXPECT_FALSE(uc_->Update(ctx_, id, *up));
  EXPECT_EQ(theme_folders(), folders);  // the old folder stays with its row
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 1);
}

TEST_F(ThemeUseCase, ConcurrentUpdatesOfOneThemeLeaveOneFolderNamedByTheRow) {
  // No icon, logo or fonts: the four updates share one snapshot, and stored paths in it would lie
  // in the folder that the first update to commit removes.
  Theme plain;
  plain.Name = "blue";
  auto id = *uc_->Create(ctx_, plain);
  auto base = *uc_->Get(ctx_, id);
  std::atomic<int> failed{0};
  {
    // The inner scope joins the threads at its end, so the checks below see all four updates
    // finished.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        Theme t = base;
        t.CSS = "v" + std::to_string(i);
        if (!uc_->Update(ctx_, id, t)) ++failed;
      });
    }
  }
  EXPECT_EQ(failed, 0);
  auto now = *uc_->Get(ctx_, id);
  // Each update writes a folder and removes the one its row named. Had two updates read the same
  // row, both would have removed the same folder and one new folder would be left over.
  EXPECT_EQ(theme_folders(), std::set<std::string>{now.StorageDirPath});
  std::lock_guard g(m_);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(ThemeUseCase, ClientNamesMustBePlainAndDistinctEntries) {
  struct Case {
    const char* what;
    std::function<void(Theme&)> edit;
  };
  // Each edit spoils one thing in an otherwise valid sample, so the refusal can only come from it.
  // The font name "../styles.css" would give the entry "fonts/../styles.css", which lands on the
  // style sheet; an icon named "fonts" would need to be a file where the font folder goes.
  const std::vector<Case> cases = {
      {"font climbing onto styles.css", [](Theme& t) { t.Fonts[0].FontFile.Name = "../styles.css"; }},
      {"icon named script.js", [](Theme& t) { t.Icon->Name = "script.js"; }},
      {"logo named like the icon", [](Theme& t) { t.Logo->Name = "favicon.png"; }},
      {"font with a folder", [](Theme& t) { t.Fonts[0].FontFile.Name = "x/a.woff"; }},
      {"two fonts of one name", [](Theme& t) { t.Fonts[1].FontFile.Name = "a.woff"; }},
      {"dot name", [](Theme& t) { t.Icon->Name = ".."; }},
      {"empty font name", [](Theme& t) { t.Fonts[0].FontFile.Name = ""; }},
      {"icon named like the fonts' folder", [](Theme& t) { t.Icon->Name = "fonts"; }},
      {"icon path climbing out", [](Theme& t) { t.Icon->Path = "../../../etc/hostname"; }},
      {"font path climbing out", [](Theme& t) { t.Fonts[0].FontFile.Path = "../x"; }},
  };
  for (const auto& c : cases) {
    Theme t = sample("named");
    c.edit(t);
    auto r = uc_->Create(ctx_, t);
    ASSERT_FALSE(r) << c.what;
    const auto* e = r.error().find<se::ServiceError>();
    ASSERT_TRUE(e) << c.what << ": " << r.error().what();
    EXPECT_EQ(e->HttpCode, 400) << c.what;
    EXPECT_EQ(e->Type, se::kValidationError) << c.what;
  }
  // Checked once after all cases: none of the refused themes may have left a folder or a row.
  EXPECT_TRUE(theme_folders().empty());
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 0);
}

TEST_F(ThemeUseCase, CreateAfterTheUploadExpiredWritesNothing) {
  // The upload has to go through this use case, as the fixture's own would keep the file for 900
  // seconds.
  auto short_lived = make({.upload_ttl = 50ms});
  Theme t;
  t.Name = "late";
  t.Icon = StorageFile{"favicon.png", upload("PNG", short_lived.get())};
  const auto path = tmp_->RelativeToAbsolutePath(t.Icon->Path);
  // The file is removed some time after its 50 ms, so the test polls, for at most 10 seconds. The
  // assertion after the loop keeps a file that never expired apart from a wrong answer of Create.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fs::exists(path));
  EXPECT_FALSE(short_lived->Create(ctx_, t));
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 0);
  EXPECT_TRUE(theme_folders().empty());
}

TEST_F(ThemeUseCase, DeleteRemovesFoldersAndTheGlobalFolderWithoutSelection) {
  auto a = *uc_->Create(ctx_, sample("a"));
  auto b = *uc_->Create(ctx_, sample("b"));
  auto kept = uc_->Get(ctx_, b)->StorageDirPath;
  // A global folder made by hand while no theme is selected: deleting an ordinary theme must clear
  // it away as well, since the expected set holds only b's folder.
  fs::create_directories(root() + "/themes/global");
  // The unknown id 999 is passed over and does not stop the deletion of a. Deleting nothing but
  // unknown ids succeeds too, as the later call shows.
  ASSERT_TRUE(uc_->Delete(ctx_, {a, 999}));
  EXPECT_EQ(theme_folders(), std::set<std::string>{kept});
  EXPECT_FALSE(uc_->Get(ctx_, a));
  EXPECT_TRUE(uc_->Delete(ctx_, {999}));
  std::lock_guard g(m_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

std::string global_of(const std::string& root) { return root + "/themes/global"; }

TEST_F(ThemeUseCase, SelectingWritesExactlyTheThemesGlobalFiles) {
  struct Case {
    const char* logo_name;
    std::string logo_bytes;
    std::string want_prefix;  // of logo.svg
  };
  // The logo is served as logo.svg whatever its format. A .svg file goes through byte for byte,
  // while a PNG is wrapped into an SVG document. The extension is compared with its case, so
  // MARK.SVG is wrapped like a bitmap.
  const std::vector<Case> cases = {
      {"brand.png", "PNGBYTES", "<svg xmlns=\"http://www.w3.org/2000/svg\""},
      {"mark.svg", "<svg>as is</svg>", "<svg>as is</svg>"},
      {"MARK.SVG", "<svg/>", "<svg xmlns="},
  };
  // The cases run one after the other on the same global folder, so each exact file set also shows
  // that nothing of the previous selection remained.
  for (const auto& c : cases) {
    Theme t = sample(std::string("g-") + c.logo_name);
    t.CSS = c.logo_name;
    t.Logo = StorageFile{c.logo_name, upload(c.logo_bytes)};
    auto id = *uc_->Create(ctx_, t);
    ASSERT_TRUE(uc_->SelectAsGlobal(ctx_, id)) << c.logo_name;
    const auto g = global_of(root());
    EXPECT_EQ(files_under(g),
              (std::set<std::string>{"styles.css", "script.js", "icon.ico", "logo.svg", "fonts/a.woff", "fonts/b.ttf"}))
        << c.logo_name;
    EXPECT_EQ(read(g + "/styles.css"), c.logo_name);
    // The icon is renamed, not converted: the bytes of favicon.png appear unchanged as icon.ico.
    EXPECT_EQ(read(g + "/icon.ico"), "PNG-ICON");
    const auto logo = read(g + "/logo.svg");
    EXPECT_TRUE(logo.starts_with(c.want_prefix)) << c.logo_name << ": " << logo;
  }
  const auto png = read(global_of(root()) + "/logo.svg");  // the last case: .SVG is wrapped, its subtype kept
  EXPECT_NE(png.find("href=\"data:image/SVG;base64,"), std::string::npos) << png;
}

TEST_F(ThemeUseCase, GlobalFolderFollowsSelectionUpdateResetAndDelete) {
  auto a = *uc_->Create(ctx_, sample("a"));
  Theme plain;
  plain.Name = "plain";
  plain.CSS = "plain";
  auto b = *uc_->Create(ctx_, plain);
  const auto g = global_of(root());

  ASSERT_TRUE(uc_->SelectAsGlobal(ctx_, a));
  // An equal update date after the second selection shows that the theme's row was not written
  // again.
  const auto stamp = uc_->Get(ctx_, a)->Base.UpdateDate;
  ASSERT_TRUE(uc_->SelectAsGlobal(ctx_, a));  // already global: nothing written
  EXPECT_EQ(uc_->Get(ctx_, a)->Base.UpdateDate, stamp);
  EXPECT_TRUE(uc_->SelectAsGlobal(ctx_, 999));

  // A theme without icon, logo or fonts: none of a's files stay served.
  ASSERT_TRUE(uc_->SelectAsGlobal(ctx_, b));
  EXPECT_EQ(files_under(g), (std::set<std::string>{"styles.css", "script.js"}));
  EXPECT_EQ(read(g + "/styles.css"), "plain");

  // A selection whose transaction fails leaves the global folder as it was.
  repo_->fail_select = true;
  EXPECT_FALSE(uc_->SelectAsGlobal(ctx_, a));
  repo_->fail_select = false;
  // Both the folder and the selection must still be those of b, since the refused step belongs to
  // the transaction that would have switched them.
  EXPECT_EQ(read(g + "/styles.css"), "plain");
  EXPECT_EQ(files_under(g), (std::set<std::string>{"styles.css", "script.js"}));
  EXPECT_EQ(uc_->GetCurrentSelectedTheme(ctx_)->value().Base.Id, b);

  // Updating the global theme rewrites the folder.
  Theme next = *uc_->Get(ctx_, b);
  next.CSS = "plain v2";
  ASSERT_TRUE(uc_->Update(ctx_, b, next));
  EXPECT_EQ(read(g + "/styles.css"), "plain v2");

  ASSERT_TRUE(uc_->Delete(ctx_, {a}));  // not the global one
  EXPECT_TRUE(fs::exists(g));
  ASSERT_TRUE(uc_->ResetSelectedGlobal(ctx_));
  EXPECT_FALSE(fs::exists(g));
  auto none = uc_->GetCurrentSelectedTheme(ctx_);
  ASSERT_TRUE(none);
  // Two levels: the call itself succeeded, and the optional inside it is empty because nothing is
  // selected.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(uc_->ResetSelectedGlobal(ctx_));  // no folder to remove

  // Selecting again after a reset must build the folder from nothing, and deleting the selected
  // theme must then remove its own folder and the global one.
  ASSERT_TRUE(uc_->SelectAsGlobal(ctx_, b));
  ASSERT_TRUE(uc_->Delete(ctx_, {b}));
  EXPECT_FALSE(fs::exists(g));
  EXPECT_EQ(theme_folders(), std::set<std::string>{});
}

TEST_F(ThemeUseCase, ConcurrentSelectionsEndWithOneRowAndItsFolder) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    Theme t;
    t.Name = "c" + std::to_string(i);
    // The style sheet carries the theme's name, so the global styles.css tells which theme was
    // written last.
    t.CSS = t.Name;
    ids.push_back(*uc_->Create(ctx_, t));
  }
  {
    std::vector<std::jthread> ts;
    for (auto id : ids) ts.emplace_back([&, id] { EXPECT_TRUE(uc_->SelectAsGlobal(ctx_, id)); });
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme_selected"), 1);
  auto current = uc_->GetCurrentSelectedTheme(ctx_);
  ASSERT_TRUE(current && *current);
  // The row and the folder must name the same theme. Without one order for both steps, one
  // thread's row could end up beside another thread's files.
  EXPECT_EQ(read(global_of(root()) + "/styles.css"), (*current)->CSS);
  std::set<std::string> left = theme_folders();
  // 16 theme folders and the global one make 17. A folder that was built beside the global one and
  // never swapped in or removed would raise the count.
  EXPECT_EQ(left.size(), ids.size() + 1) << "staged or previous global folders left behind";
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = ::tools::zip::Writer::ToMemory();
  for (const auto& [n, b] : entries) EXPECT_TRUE(w->add_bytes(n, b));
  return *w->close();
}

// Gives the names in archive order, so a test can check the order of the entries as well as their
// presence.
std::vector<std::string> entries_of(const std::string& archive) {
  auto r = ::tools::zip::Reader::FromMemory(archive);
  EXPECT_TRUE(r);
  std::vector<std::string> out;
  for (std::size_t i = 0; r && i < r->size(); ++i) out.push_back(r->entry(i)->name);
  return out;
}

TEST_F(ThemeUseCase, ImportClassifiesEntriesAndBoundsInflation) {
  // Bounds small enough to reach with short strings: 1000 bytes for one entry, 1500 for the whole
  // archive.
  auto bounded = make({.unzip = {.max_entry_bytes = 1000, .max_total_bytes = 1500}});
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    bool ok;
    std::string icon, logo;
    std::vector<std::string> fonts;
  };
  // 1001 is one byte over the entry bound. 800 passes it, but two such fonts make 1600, over the
  // bound of 1500 for the archive.
  const std::string big(1001, 'x'), half(800, 'y');
  // Fonts are taken from any folder and keep only their last name part, so "x/c.otf" becomes
  // "c.otf". Extensions are compared with their case, so "B.TTF" is ignored.
  const std::vector<Case> cases = {
      {"only a text file", {{"readme.txt", "r"}}, false, "", "", {}},
      {"only a style sheet", {{"styles.css", "a{}"}}, true, "", "", {}},
      {"icon and png logo", {{"icon.ico", "I"}, {"brand.png", "P"}}, true, "icon.ico", "brand.png", {}},
      {"two logos", {{"a.png", "P"}, {"b.svg", "S"}}, false, "", "", {}},
      {"two icons", {{"a.ico", "P"}, {"b.ico", "S"}}, false, "", "", {}},
      {"fonts in folders, capitals ignored",
       {{"fonts/a.ttf", "A"}, {"B.TTF", "B"}, {"x/c.otf", "C"}},
       true,
       "",
       "",
       {"a.ttf", "c.otf"}},
      {"an entry inflating past its bound", {{"styles.css", big}}, false, "", "", {}},
      {"a font inflating past its bound", {{"a.ttf", big}}, false, "", "", {}},
      {"the archive inflating past its bound", {{"a.ttf", half}, {"b.ttf", half}}, false, "", "", {}},
  };
  for (const auto& c : cases) {
    auto r = bounded->Import(ctx_, zip_of(c.entries));
    ASSERT_EQ(bool(r), c.ok) << c.what << (r ? "" : ": " + r.error().what());
    if (!r) {
      const auto* e = r.error().find<se::ServiceError>();
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e->HttpCode, 400) << c.what;
      EXPECT_EQ(e->Title, "invalid zip file") << c.what;
      continue;
    }
    EXPECT_EQ(r->Icon ? r->Icon->Name : "", c.icon) << c.what;
    EXPECT_EQ(r->Logo ? r->Logo->Name : "", c.logo) << c.what;
    std::vector<std::string> fonts;
    for (const auto& f : r->Fonts) fonts.push_back(f.FontFile.Name);
    EXPECT_EQ(fonts, c.fonts) << c.what;
  }
}

// A stored (uncompressed) archive written entry by entry, so that names may repeat.
std::string raw_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // CRC-32 worked out bit by bit, as the format wants one per entry. The term 0u - (c & 1u) is all
  // ones when the low bit is set and zero otherwise, so the constant is mixed in only for a set
  // bit.
  auto crc32 = [](std::string_view d) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // Appends the low n bytes of v, least significant first, as ZIP stores its numbers: le(out, 20,
  // 2) adds the bytes 0x14 and 0x00.
  auto le = [](std::string& o, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // The offset must be taken before the local header is appended, as the central record points
    // back to it. The header has 30 bytes, so after "styles.css" with "a{}" the second entry
    // starts at 30 + 10 + 3 = 43.
    const std::uint32_t crc = crc32(data), offset = static_cast<std::uint32_t>(out.size());
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4), le(out, crc, 4);
    // The size is written twice, as compressed and uncompressed size, which are equal for stored
    // data.
    le(out, data.size(), 4), le(out, data.size(), 4), le(out, name.size(), 2), le(out, 0, 2);
    out += name + data;
    le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, crc, 4), le(central, data.size(), 4), le(central, data.size(), 4);
    le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  // Where the central directory starts, read before it is appended; the end record needs it to
  // find the entries.
  const std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, entries.size(), 2), le(out, entries.size(), 2);
  le(out, central.size(), 4), le(out, at, 4), le(out, 0, 2);
  return out;
}

TEST_F(ThemeUseCase, ImportOfRepeatedNamesTakesTheLaterEntry) {
  // Every name comes twice with different bytes. The repeated icon.ico must count as one icon, not
  // as the "two icons" that make an archive invalid.
  auto r = uc_->Import(ctx_, raw_zip({{"styles.css", "a{}"},
                                      {"icon.ico", "first"},
                                      {"styles.css", "b{}"},
                                      {"icon.ico", "second"},
                                      {"fonts/f.ttf", "F1"},
                                      {"fonts/f.ttf", "F2"}}));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->CSS, "b{}");
  ASSERT_TRUE(r->Icon);
  // Imported icons and fonts lie in the temporary area like uploads, so their paths are relative
  // to that root and can be passed on to Create.
  EXPECT_EQ(read(tmp_root() + "/" + r->Icon->Path), "second");
  ASSERT_EQ(r->Fonts.size(), 1u);
  EXPECT_EQ(read(tmp_root() + "/" + r->Fonts[0].FontFile.Path), "F2");
}

TEST_F(ThemeUseCase, ExportImportAndCreateAgainGiveTheSameFiles) {
  Theme t = sample("Отчёт; 2024");
  // Import takes an icon only from .ico and fonts only from .ttf or .otf. The sample's favicon.png
  // would come back as a logo and a.woff would be ignored, so both are replaced for the round
  // trip.
  t.Icon = StorageFile{"site.ico", upload("ICO")};
  t.Logo.reset();
  t.Fonts = {{0, {"a.ttf", upload("font-a")}}};
  t.CSS = "body{}";
  auto id = *uc_->Create(ctx_, t);
  auto ex = uc_->Export(ctx_, id);
  ASSERT_TRUE(ex) << ex.error().what();
  EXPECT_EQ(ex->Filename, "Отчёт; 2024");
  EXPECT_EQ(entries_of(ex->Archive), (std::vector<std::string>{"fonts/a.ttf", "script.js", "site.ico", "styles.css"}));

  auto im = uc_->Import(ctx_, ex->Archive);
  ASSERT_TRUE(im) << im.error().what();
  // The archive holds files only, so the name has to be set by hand, and it must differ from the
  // exported theme's.
  im->Name = "copy";
  auto copy = uc_->Create(ctx_, *im);
  ASSERT_TRUE(copy) << copy.error().what();
  const auto a = uc_->Get(ctx_, id)->StorageDirPath, b = uc_->Get(ctx_, *copy)->StorageDirPath;
  const auto files = files_under(root() + "/" + a);
  EXPECT_EQ(files_under(root() + "/" + b), files);
  // First the file names are compared, then the bytes of each file, so a lost, renamed or altered
  // file fails with its name.
  for (const auto& f : files) EXPECT_EQ(read(root() + "/" + b + "/" + f), read(root() + "/" + a + "/" + f)) << f;
  EXPECT_FALSE(uc_->Export(ctx_, 999));
}

}  // namespace
}  // namespace manager::internal::use_cases::theme_use_case
