/*
 * Runs the theme repository against a real PostgreSQL database that is migrated afresh for each
 * test. The fixture gives the tests a repository and a transaction injector on one pool, plus a
 * direct connection for preparing rows and checking tables behind the repository's back. The tests
 * cover writing and reading, name checks, deletion with dependent rows, the selection, the list
 * view, and row locking between two transactions.
 */
#include "manager/backend/internal/repository/theme-repo/theme_repo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::theme_repo {
namespace {

namespace mm = ::manager::internal::migrations;

// Tests create their rows through the helpers below and may count whole tables, since no other
// test's rows are in the database.
class ThemeRepo : public ::testing::Test {
 protected:
  // The schema has to be in place before the repository is used. A failed ASSERT here ends SetUp,
  // and gtest then skips the test body, so a broken migration shows up as itself.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The injector and the repository's extractor share the pool, so a transaction opened by the
    // injector is found by the repository through the context.
    injector_ = ::db_connector::tx::NewDBInjector(pg_.pool());
    repo_ = NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
  }

  // Answers 0 when the insert fails, after recording the failure. The storage path is derived from
  // the name, so "three" gets "themes/three", which other tests compare against.
  std::uint64_t theme(const std::string& name, const std::string& description = "",
                      std::optional<std::uint64_t> owner = std::nullopt) {
    models::Theme t;
    t.Name = name;
    t.Description = description;
    t.OwnerId = owner;
    t.StorageDirPath = "themes/" + name;
    auto id = repo_->CreateTheme(ctx_, t);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(id) << id.error().what();
    return id ? *id : 0;
  }

  // The arguments come as last name, then first name, while the statement binds first name before
  // last name.
  std::uint64_t user(const std::string& login, const std::string& last, const std::string& first) {
    auto row = conn_->query_row(::tools::testing::test_ctx(),
                                "INSERT INTO app_users (create_date, update_date, username, first_name, last_name,"
                                " middle_name) VALUES (now(), now(), ?, ?, ?, NULL) RETURNING id",
                                {login, first, last});
    EXPECT_TRUE(row) << row.error().what();
    return static_cast<std::uint64_t>(*row->get<std::int64_t>("id"));
  }

  // The statement must name its number n, because that is the column read here.
  std::int64_t count(const std::string& sql) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql)->get<std::int64_t>("n");
  }

  // Keeps the page's order, so comparing with an expected list checks the sorting as well as the
  // filter.
  std::vector<std::string> names(const ListViewPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.rows) out.push_back(r.Name);
    return out;
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_ and therefore destroyed before it, so the connection closes while the
  // database object still exists.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<Repository> repo_;
  Ctx ctx_ = ::tools::testing::test_ctx();
};

TEST_F(ThemeRepo, WritesReadsAndFonts) {
  auto id = theme("blue", "calm");
  auto got = repo_->GetTheme(ctx_, id);
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->theme.Name, "blue");
  EXPECT_EQ(got->theme.StorageDirPath, "themes/blue");
  EXPECT_FALSE(got->theme.Base.CreateDate.is_zero());

  // The table holds one theme, so this id cannot exist; the answer must be a success with found =
  // false.
  auto missing = repo_->GetTheme(ctx_, id + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  models::Theme changed = got->theme;
  changed.Css = "body{}";
  changed.LogoFileName = "logo.svg";
  // Moves update_date a day back. If UpdateTheme failed to renew it, it would stay earlier than
  // the creation date and the EXPECT_GT below would fail.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE theme SET update_date = now() - interval '1 day'"));
  ASSERT_TRUE(repo_->UpdateTheme(ctx_, changed));
  auto after = repo_->GetTheme(ctx_, id);
  EXPECT_EQ(after->theme.Css, "body{}");
  EXPECT_EQ(after->theme.LogoFileName, "logo.svg");
  // The creation date must survive the update, since UpdateTheme does not write it.
  EXPECT_EQ(after->theme.Base.CreateDate, got->theme.Base.CreateDate);
  EXPECT_GT(after->theme.Base.UpdateDate, got->theme.Base.CreateDate);

  models::ThemeFont f;
  f.FilePath = "themes/blue/fonts/a.ttf";
  f.FileName = "a.ttf";
  f.ThemeId = 12345;  // replaced by the theme given
  auto fid = repo_->AddFont(ctx_, id, f);
  ASSERT_TRUE(fid) << fid.error().what();
  auto fonts = repo_->GetAssociatedFonts(ctx_, id);
  ASSERT_TRUE(fonts);
  ASSERT_EQ(fonts->size(), 1u);
  // The font was added with Id 0, so the stored row must carry the number the database answered.
  EXPECT_EQ((*fonts)[0].Id, *fid);
  EXPECT_EQ((*fonts)[0].ThemeId, id);
  ASSERT_TRUE(repo_->RemoveFonts(ctx_, id));
  EXPECT_TRUE(repo_->GetAssociatedFonts(ctx_, id)->empty());

  // A second theme of the same name breaks the unique key: the wrap names the operation.
  models::Theme dup;
  dup.Name = "blue";
  auto again = repo_->CreateTheme(ctx_, dup);
  ASSERT_FALSE(again);
  EXPECT_NE(std::string(again.error().what()).find("theme_repo repo CreateTheme Create failed"), std::string::npos);
}

// Two themes are enough to tell a theme's own name from another theme's; the last case asks for a
// name that no theme has.
TEST_F(ThemeRepo, NameChecks) {
  auto five = theme("Five");
  auto seven = theme("Seven");
  struct Case {
    std::uint64_t id;
    std::string name;
    bool exists;
  } cases[] = {
      {five, "Five", false},   // its own name
      {five, "Seven", true},   // another's
      {five, "seven", false},  // case counts
      {0, "Five", true},       // id 0 tests every theme
      {seven, "Nobody", false},
  };
  for (const auto& c : cases) {
    auto r = repo_->ThemeNameAlreadyExists(ctx_, c.id, c.name);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, c.exists) << c.id << " " << c.name;
  }
}

TEST_F(ThemeRepo, DeleteTakesFontsAndSelectionAndSkipsUnknownIds) {
  auto three = theme("three");
  auto other = theme("other");
  models::ThemeFont f;
  f.FilePath = "p";
  f.FileName = "n";
  ASSERT_TRUE(repo_->AddFont(ctx_, three, f));
  // The theme gets a font and the selection, so that the deletion has dependent rows in both
  // tables to remove.
  ASSERT_TRUE(repo_->SaveAsSelectedTheme(ctx_, three));

  // The second id names no theme. It must neither fail the call nor add a row to the answer.
  auto deleted = repo_->Delete(ctx_, {three, 999999});
  ASSERT_TRUE(deleted) << deleted.error().what();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].Base.Id, three);
  // The path comes from the returned row, which shows that a deleted theme is answered with its
  // full data.
  EXPECT_EQ((*deleted)[0].StorageDirPath, "themes/three");
  // These counts cover the whole tables, so they also catch rows left behind with a changed
  // theme_id.
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme_font"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme_selected"), 0);
  EXPECT_TRUE(repo_->GetTheme(ctx_, other)->found);
  EXPECT_TRUE(repo_->Delete(ctx_, {})->empty());
}

TEST_F(ThemeRepo, Selection) {
  auto none = repo_->GetSelectedTheme(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  auto a = theme("a");
  auto b = theme("b");
  ASSERT_TRUE(repo_->SaveAsSelectedTheme(ctx_, a));
  // Selecting the same theme again runs into the conflict clause, and the table still has one row.
  ASSERT_TRUE(repo_->SaveAsSelectedTheme(ctx_, a));
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme_selected"), 1);
  EXPECT_EQ(repo_->GetSelectedTheme(ctx_)->theme.Base.Id, a);

  // Saving b does not remove a's row, so the old selection is dropped first.
  ASSERT_TRUE(repo_->DropSelectedTheme(ctx_));
  ASSERT_TRUE(repo_->SaveAsSelectedTheme(ctx_, b));
  EXPECT_EQ(repo_->GetSelectedTheme(ctx_)->theme.Base.Id, b);
  auto view = repo_->ListView(ctx_, {});
  ASSERT_TRUE(view);
  // The view must mark b and no other theme. Both themes fit on the default page of 30 rows.
  for (const auto& r : view->rows) EXPECT_EQ(r.Selected, r.Base.Id == b) << r.Name;

  // The one-statement form answers as the two look-ups: the theme without fonts, then with two.
  auto same_as_two_lookups = [&](std::size_t fonts) {
    auto one = repo_->GetSelectedThemeWithFonts(ctx_);
    ASSERT_TRUE(one) << one.error().what();
    // The qualified name bypasses the override and runs the base class's default, which makes two
    // look-ups on the same database. The two implementations are thus compared on equal data.
    auto two = repo_->Repository::GetSelectedThemeWithFonts(ctx_);
    ASSERT_TRUE(two) << two.error().what();
    EXPECT_EQ(one->selected.found, two->selected.found);
    EXPECT_EQ(one->selected.theme.Base.Id, two->selected.theme.Base.Id);
    EXPECT_EQ(one->selected.theme.Name, two->selected.theme.Name);
    EXPECT_EQ(one->selected.theme.StorageDirPath, two->selected.theme.StorageDirPath);
    // The sizes are asserted before the loop indexes both lists. A failed ASSERT leaves just this
    // lambda, and the test goes on after the call.
    ASSERT_EQ(one->fonts.size(), fonts);
    ASSERT_EQ(two->fonts.size(), fonts);
    for (std::size_t i = 0; i < fonts; ++i) {
      EXPECT_EQ(one->fonts[i].Id, two->fonts[i].Id);
      EXPECT_EQ(one->fonts[i].ThemeId, b);
      EXPECT_EQ(one->fonts[i].FilePath, two->fonts[i].FilePath);
      EXPECT_EQ(one->fonts[i].FileName, two->fonts[i].FileName);
    }
  };
  same_as_two_lookups(0);
  ASSERT_TRUE(repo_->AddFont(ctx_, b, {.FilePath = "themes/b/one.woff2", .FileName = "one.woff2"}));
  ASSERT_TRUE(repo_->AddFont(ctx_, b, {.FilePath = "themes/b/two.woff2", .FileName = "two.woff2"}));
  // A font of the theme that is not selected; the join must leave it out, so the expected count
  // stays 2.
  ASSERT_TRUE(repo_->AddFont(ctx_, a, {.FilePath = "themes/a/other.woff2", .FileName = "other.woff2"}));
  same_as_two_lookups(2);

  ASSERT_TRUE(repo_->DropSelectedTheme(ctx_));
  EXPECT_FALSE(repo_->GetSelectedTheme(ctx_)->found);
  EXPECT_FALSE(repo_->GetSelectedThemeWithFonts(ctx_)->selected.found);
}

TEST_F(ThemeRepo, OwnerDeletedLeavesThemeWithoutAuthor) {
  auto owner = user("ivan", "Petrov", "Ivan");
  auto id = theme("owned", "", owner);
  auto page = repo_->ListView(ctx_, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].Author, "Petrov Ivan");

  // Deleting the user must leave the theme in place with its owner cleared, both in the view and
  // in the table itself.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM app_users WHERE id = ?",
                          {static_cast<std::int64_t>(owner)}));
  page = repo_->ListView(ctx_, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows[0].Author, "");
  // An absent owner is an empty optional, not the number 0.
  EXPECT_FALSE(page->rows[0].OwnerId.has_value());
  EXPECT_FALSE(repo_->GetTheme(ctx_, id)->theme.OwnerId.has_value());
}

TEST_F(ThemeRepo, ListViewFiltersOrdersAndPages) {
  theme("alpha", "100% cotton");
  theme("beta", "snake_case");
  theme("gamma", "plain");
  theme("Delta", "100 percent");
  // Creation order sets create_date apart.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "UPDATE theme SET create_date = now() - (id * interval '1 minute')"));

  // Ids rise from alpha to Delta, and each id moves create_date back by that many minutes. Alpha
  // is therefore the newest, so the default order equals the creation order and ascending
  // create_date is its reverse. Sorting by name puts "Delta" first because a capital D sorts
  // before small letters here. By description "100 percent" comes before "100% cotton", as a space
  // sorts before the percent sign.
  struct Case {
    std::string name;
    QueryListViewParams params;
    std::vector<std::string> names;
    std::int64_t total;
  } cases[] = {
      {"newest first by default", {}, {"alpha", "beta", "gamma", "Delta"}, 4},
      {"percent literal", {.Search = "%"}, {"alpha"}, 1},
      {"underscore literal", {.Search = "_"}, {"beta"}, 1},
      {"case-insensitive", {.Search = "DELTA"}, {"Delta"}, 1},
      {"total before paging", {.Limit = 2, .Offset = 1}, {"beta", "gamma"}, 4},
      {"name asc", {.OrderBy = "name", .OrderDirection = "ASC"}, {"Delta", "alpha", "beta", "gamma"}, 4},
      {"name desc", {.OrderBy = "name", .OrderDirection = "DESC"}, {"gamma", "beta", "alpha", "Delta"}, 4},
      {"description, default direction", {.OrderBy = "description"}, {"Delta", "alpha", "gamma", "beta"}, 4},
      {"create_date asc", {.OrderBy = "create_date", .OrderDirection = "ASC"}, {"Delta", "gamma", "beta", "alpha"}, 4},
      {"update_date", {.OrderBy = "update_date"}, {"alpha", "beta", "gamma", "Delta"}, 4},
      {"author (all empty: id breaks ties)", {.OrderBy = "author"}, {"alpha", "beta", "gamma", "Delta"}, 4},
  };
  for (const auto& c : cases) {
    auto page = repo_->ListView(ctx_, c.params);
    // The case's name is part of each message, since all cases share these lines.
    ASSERT_TRUE(page) << c.name << ": " << page.error().what();
    EXPECT_EQ(names(*page), c.names) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }

  // Anything but the listed columns and directions is refused before a statement is sent.
  for (const auto& p :
       {QueryListViewParams{.OrderBy = "owner_id"}, QueryListViewParams{.OrderBy = "name; DROP TABLE theme"},
        QueryListViewParams{.OrderBy = "name", .OrderDirection = "DESC, id"}}) {
    auto page = repo_->ListView(ctx_, p);
    EXPECT_FALSE(page) << p.OrderBy << " " << p.OrderDirection;
  }
  // The four themes are still there, so none of the refused orderings reached the table.
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 4);
}

// GetThemeForUpdate holds the row until its transaction ends: a second transaction's locking read waits.
TEST_F(ThemeRepo, ForUpdateHoldsTheRowUntilTheTransactionEnds) {
  auto id = theme("locked");
  // A complete second transaction that tries to lock the same row. It is run once while the row is
  // held and once after it is free.
  auto second_read = [&] {
    return injector_->Transaction(ctx_, [&](const Ctx& tx) -> Status {
      // Without a limit this read would wait for the first transaction, which itself waits for
      // this thread, and the test would hang. SET LOCAL ends with the transaction, so the pooled
      // connection goes back without the limit.
      KV_CHECK(::db_connector::tx::TxFromContext(tx).exec(tx, "SET LOCAL lock_timeout = '200ms'"));
      auto r = repo_->GetThemeForUpdate(tx, id);
      if (!r) return std::unexpected(r.error());
      return {};
    });
  };
  auto first = injector_->Transaction(ctx_, [&](const Ctx& tx) -> Status {
    auto r = repo_->GetThemeForUpdate(tx, id);
    EXPECT_TRUE(r && r->found);
    // Starts out as a success, so the check below can pass only if the second read really reported
    // a failure.
    Status blocked;
    std::jthread other([&] { blocked = second_read(); });
    // The join comes before blocked is read, so the thread has finished writing it, and the first
    // transaction is still open at that point.
    other.join();
    EXPECT_FALSE(blocked) << "a second locking read passed while the row was held";
    return {};
  });
  ASSERT_TRUE(first) << first.error().what();
  // The same read must now succeed, which shows that the earlier failure came from the held row
  // and not from the read itself.
  auto free = second_read();
  EXPECT_TRUE(free) << free.error().what();
}

}  // namespace
}  // namespace manager::internal::repository::theme_repo
