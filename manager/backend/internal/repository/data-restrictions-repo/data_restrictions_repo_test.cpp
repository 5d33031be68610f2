/*
 * These tests run the rule repository, and the dataset repository it shares its tables with,
 * against a real database and compare what comes back. The fixture gives each test a dataset and
 * both repositories; a test then creates users, groups and selections, saves rules through save()
 * and queries them. Selections are written through the dataset repository and read by the rule
 * repository when it lists available members, so the two are checked together. Expected values
 * often depend on the order of creation and on rows placed in another mode or dataset, which must
 * not leak into the result.
 */
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"

#include <algorithm>
#include <thread>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"

namespace manager::internal::repository::data_restrictions_repo {
namespace {

namespace se = ::tools::server_errors;
namespace ds = ::manager::internal::repository::dataset_repo;
using ds::kAllowAll;
using ds::kAllowSelect;
using ds::kRestrictSelect;

class Rules : public access_rights_repo::testing::RightsDb {
 protected:
  void SetUp() override {
    // The base set-up goes first: the repositories are built from extractor_, and dataset()
    // already runs an insert.
    RightsDb::SetUp();
    rules_ = NewDataRestrictionsRepo(extractor_);
    datasets_ = ds::NewDataRestrictionsDatasetRepo(extractor_);
    dataset_ = dataset("sales");
  }
  // Names no restriction mode in the insert, so a new dataset has the table's default, which the
  // last test reads back as kAllowAll.
  std::uint64_t dataset(const std::string& name) {
    return returning_id("INSERT INTO dataset (name, create_date, update_date) VALUES (?, now(), now()) RETURNING id",
                        {name});
  }
  // Saves a rule and then its members, and returns it with its id. A dataset_id of 0 means the
  // fixture's own dataset. Callers must not repeat a member within one dataset and mode, since the
  // member inserts are expected to succeed.
  DataRestrictionRule save(const std::string& name, const std::string& mode, std::vector<std::uint64_t> groups = {},
                           std::vector<std::uint64_t> users = {}, std::uint64_t dataset_id = 0) {
    DataRestrictionRule r;
    r.Name = name;
    r.DatasetId = dataset_id ? dataset_id : dataset_;
    r.DataAccessRestriction = mode;
    // SaveRule writes the new id into r, and the member rows below copy it, so it has to run
    // before they are built.
    auto st = rules_->SaveRule(ctx_, r);
    // EXPECT and not ASSERT, here and below: GoogleTest's fatal assertions return without a value
    // and do not compile in a function that returns one.
    EXPECT_TRUE(st) << st.error().what();
    std::vector<DataRestrictionRuleGroup> gs;
    for (auto g : groups)
      gs.push_back(
          {.DataRestrictionRuleId = r.Base.Id, .GroupId = g, .DatasetId = r.DatasetId, .DataAccessRestriction = mode});
    std::vector<DataRestrictionRuleUser> us;
    for (auto u : users)
      us.push_back(
          {.DataRestrictionRuleId = r.Base.Id, .UserId = u, .DatasetId = r.DatasetId, .DataAccessRestriction = mode});
    EXPECT_TRUE(rules_->AddRuleGroups(ctx_, gs));
    EXPECT_TRUE(rules_->AddRuleUsers(ctx_, us));
    return r;
  }
  // Reduces a page to its rule names in row order, so one comparison checks both content and
  // sorting.
  static std::vector<std::string> names(const std::vector<ViewDataRestrictionRule>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Rule.Name);
    return out;
  }

  std::shared_ptr<Repository> rules_;
  std::shared_ptr<ds::DataRestrictionsRepository> datasets_;
  std::uint64_t dataset_ = 0;
};

TEST_F(Rules, SaveStoresNullFiltersKeepsCreateDateAndRefusesADuplicateName) {
  auto r = save("north", kAllowAll);
  // Reads the column directly, because the repository returns an empty filter list and would hide
  // how it is stored. The bytes are decoded to text first; a rule without filters holds the JSON
  // text null, not an empty array.
  auto raw = conn_->query_row(::tools::testing::test_ctx(),
                              "SELECT convert_from(filters, 'UTF8') AS f FROM data_restriction_rule WHERE id = ?",
                              {static_cast<std::int64_t>(r.Base.Id)});
  ASSERT_TRUE(raw) << raw.error().what();
  EXPECT_EQ(*raw->get<std::string>("f"), "null");
  auto back = rules_->GetByIDs(ctx_, {r.Base.Id});
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE(back->front().Filters.Items.empty());

  // Lets the clock move on, so that the update date of the second save differs from that of the
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.Filters.Items.push_back({.Logical = "OR", .ColumnId = 4, .Action = "=", .Value = "x"});
  // r now carries an id, so this save takes the update path. The snapshot in back was read before
  // it and serves as the reference for both dates.
  ASSERT_TRUE(rules_->SaveRule(ctx_, r));
  auto updated = rules_->GetWithRelations(ctx_, r.Base.Id);
  ASSERT_TRUE(updated) << updated.error().what();
  EXPECT_EQ(updated->Rule.Base.CreateDate, back->front().Base.CreateDate);
  EXPECT_NE(updated->Rule.Base.UpdateDate, back->front().Base.UpdateDate);
  ASSERT_EQ(updated->Rule.Filters.Items.size(), 1u);
  EXPECT_EQ(updated->Rule.Filters.Items[0].Value, "x");
  // The JSON form has its own key names: the filter items appear under filter_rule, each with
  // column_id.
  nlohmann::ordered_json j = updated->Rule;
  EXPECT_EQ(j["filter_rule"][0]["column_id"], 4);

  // The id stays 0, so this is an insert and not an update of the first rule; with the same name,
  // dataset and mode it meets the unique constraint.
  DataRestrictionRule dup;
  dup.Name = "north";
  dup.DatasetId = dataset_;
  dup.DataAccessRestriction = kAllowAll;
  auto refused = rules_->SaveRule(ctx_, dup);
  ASSERT_FALSE(refused);
  const auto* e = se::find_service_error(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "duplicate name");
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_EQ(e->Errors["name"]["key"], "exists");
  // The same name under another mode or in another dataset is accepted.
  save("north", kAllowSelect);
  // The two empty lists are there only to reach the last parameter, the id of a second dataset.
  save("north", kAllowAll, {}, {}, dataset("other"));

  EXPECT_TRUE(rules_->GetByIDs(ctx_, {})->empty());
  auto missing = rules_->GetWithRelations(ctx_, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(se::find_service_error(missing.error())->Message, "data restriction rule not found");
}

TEST_F(Rules, LookupsOfTheDataPath) {
  const auto ann = user("ann"), bob = user("bob");
  const auto g1 = group("g1"), g2 = group("g2"), g3 = group("g3");
  auto both = save("both groups", kAllowAll, {g1, g2}, {ann});
  auto other = save("third", kAllowAll, {g3});
  // Reuses g1, which is already in a rule: membership is unique per dataset and mode, and this
  // rule has another mode.
  save("elsewhere", kRestrictSelect, {g1}, {bob});

  auto mine = rules_->GetByUser(ctx_, dataset_, kAllowAll, ann);
  ASSERT_TRUE(mine) << mine.error().what();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().Base.Id, both.Base.Id);
  // Bob does have a rule, but under kRestrictSelect, so a lookup that ignored the mode would show
  // up here.
  EXPECT_TRUE(rules_->GetByUser(ctx_, dataset_, kAllowAll, bob)->empty());
  auto by_groups = rules_->GetByGroups(ctx_, dataset_, kAllowAll, {g1, g2, g3});
  ASSERT_TRUE(by_groups) << by_groups.error().what();
  EXPECT_EQ(by_groups->size(), 3u);  // the two-group rule twice
  EXPECT_TRUE(rules_->GetByGroups(ctx_, dataset_, kAllowAll, {})->empty());

  // Members already in another rule of the dataset and mode.
  auto taken = rules_->AlreadyExistsGroups(
      ctx_, {{.GroupId = g1, .DatasetId = dataset_, .DataAccessRestriction = kAllowAll},
             {.GroupId = g3, .DatasetId = dataset_, .DataAccessRestriction = kAllowAll},
             {.GroupId = g3, .DatasetId = dataset_, .DataAccessRestriction = kAllowSelect}});
  // Three rows are asked about and two are found: g1 and g3 under kAllowAll. The second g3 row
  // names kAllowSelect, where no rule exists, so g3 is not reported twice.
  ASSERT_TRUE(taken) << taken.error().what();
  // The order of the result is not promised, so it is sorted before comparing.
  std::sort(taken->begin(), taken->end());
  EXPECT_EQ(*taken, (std::vector<std::uint64_t>{g1, g3}));
  EXPECT_EQ(*rules_->AlreadyExistsUsers(
                ctx_, {{.UserId = bob, .DatasetId = dataset_, .DataAccessRestriction = kRestrictSelect}}),
            std::vector<std::uint64_t>{bob});
  // A second rule naming a member of another: the constraint refuses it (an internal error, not "duplicate name").
  auto clash = rules_->AddRuleGroups(ctx_, {{.DataRestrictionRuleId = other.Base.Id,
                                             .GroupId = g1,
                                             .DatasetId = dataset_,
                                             .DataAccessRestriction = kAllowAll}});
  ASSERT_FALSE(clash);
  // A null pointer means that the error carries no service error: only the rule name constraint is
  // turned into one.
  EXPECT_EQ(se::find_service_error(clash.error()), nullptr);

  // Removing by members, whatever their rule; removing a rule's own rows.
  ASSERT_TRUE(rules_->RemoveRuleGroupsByGroupsIDs(ctx_, dataset_, kAllowAll, {g2, g3}));
  // Of the three matches before, g2 leaves the first rule and g3 the other, so only the first rule
  // through g1 remains.
  EXPECT_EQ(rules_->GetByGroups(ctx_, dataset_, kAllowAll, {g1, g2, g3})->size(), 1u);
  ASSERT_TRUE(rules_->RemoveRuleUsers(ctx_, both.Base.Id, dataset_, kAllowAll));
  EXPECT_TRUE(rules_->GetByUser(ctx_, dataset_, kAllowAll, ann)->empty());
  // Bob's membership is in another rule and mode and must survive the removal.
  EXPECT_EQ(rules_->GetByUser(ctx_, dataset_, kRestrictSelect, bob)->size(), 1u);

  ASSERT_TRUE(rules_->DeleteAllInDataset(ctx_, dataset_, kAllowAll));
  EXPECT_TRUE(rules_->GetByGroups(ctx_, dataset_, kAllowAll, {g1})->empty());
  // The rule under kRestrictSelect also contains g1, which shows that the deletion is limited to
  // one mode.
  EXPECT_EQ(rules_->GetByGroups(ctx_, dataset_, kRestrictSelect, {g1})->size(), 1u);
}

TEST_F(Rules, ListViewRulesSearchIsLiteralAndRanksRulesWithUsersFirst) {
  const auto ann = user("ann"), gone = user("gone");
  // The group name contains a percent sign and ann is a member, so this one group serves both the
  // literal search and the search by member.
  const auto g = group("Finance 50%", {ann});
  save("a 50% share", kAllowAll);
  save("b 500 rows", kAllowAll);
  save("c group", kAllowAll, {g});
  save("d ann", kAllowAll, {}, {ann});
  auto ghost = save("e ghost", kAllowAll, {}, {gone});
  // Marked as deleted only after the rule was saved, so the membership was made while the user was
  // live and the reads have to leave the user out.
  sql("UPDATE app_users SET is_deleted = true WHERE id = ?", {static_cast<std::int64_t>(gone)});

  auto all = rules_->ListViewRules(ctx_, dataset_, {.DataAccessRestriction = kAllowAll});
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->total, 5);
  // Without a search the rule with a live user gets no precedence: "d ann" stays in fourth place.
  EXPECT_EQ(names(all->rows), (std::vector<std::string>{"a 50% share", "b 500 rows", "c group", "d ann", "e ghost"}));
  EXPECT_EQ(all->rows[4].UsersCount, 0);  // only a deleted direct user
  EXPECT_EQ(all->rows[2].GroupsCount, 1);
  EXPECT_TRUE(rules_->GetWithRelations(ctx_, ghost.Base.Id)->Users.empty());

  auto literal = rules_->ListViewRules(ctx_, dataset_, {.DataAccessRestriction = kAllowAll, .Search = "50%"});
  ASSERT_TRUE(literal) << literal.error().what();
  // Taken as a wildcard, the percent sign would also let "b 500 rows" match. "c group" is found
  // through the name of its group, not its own.
  EXPECT_EQ(names(literal->rows), (std::vector<std::string>{"a 50% share", "c group"}));
  // A group member's search text matches; rules with a live direct user come first.
  auto by_member = rules_->ListViewRules(ctx_, dataset_, {.DataAccessRestriction = kAllowAll, .Search = "ANN"});
  ASSERT_TRUE(by_member) << by_member.error().what();
  // The upper-case text matches regardless of case. "c group" qualifies only because ann belongs
  // to its group, and it comes second although its name sorts first.
  EXPECT_EQ(names(by_member->rows), (std::vector<std::string>{"d ann", "c group"}));
  // Skips a and b and returns c and d; the total still counts all five matches, not the page.
  auto paged = rules_->ListViewRules(ctx_, dataset_, {.DataAccessRestriction = kAllowAll, .Limit = 2, .Offset = 2});
  EXPECT_EQ(paged->total, 5);
  EXPECT_EQ(names(paged->rows), (std::vector<std::string>{"c group", "d ann"}));
}

// Both member lists join the dataset's selection on with values of their own, ahead of the conditions'
// values (excluded ids, the search) and the page's: each value must land on its own placeholder. Another
// dataset's selection and another mode's stay out.
TEST_F(Rules, MemberPagesBindTheSelectionConditionsAndPageInOrder) {
  // gb is selected like the others but does not match the search "GA"; ga4 matches it but is
  // selected only in another mode and another dataset.
  const auto ga1 = group("ga1"), ga2 = group("ga2"), ga3 = group("ga3"), ga4 = group("ga4"), gb = group("gb");
  const auto other = dataset("other");
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionGroups(ctx_, dataset_, kAllowSelect, {ga1, ga2, ga3, gb}));
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionGroups(ctx_, dataset_, kRestrictSelect, {ga4}));
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionGroups(ctx_, other, kAllowSelect, {ga4}));

  struct Case {
    const char* name;
    std::int64_t limit, offset;
    std::vector<std::uint64_t> rows;
  };
  // With ga2 excluded and gb not matching, ga1 and ga3 remain. Limit 1 at offset 1 gives ga3, and
  // offset 2 gives no rows while the total stays 2.
  const Case cases[] = {{"first page", 1, 0, {ga1}}, {"second page", 1, 1, {ga3}}, {"past the end", 5, 2, {}}};
  for (const auto& c : cases) {
    auto available = rules_->ListAvailableGroups(ctx_, dataset_,
                                                 {.ExcludeMemberIDs = {ga2},
                                                  .DataAccessRestriction = kAllowSelect,
                                                  .Search = "GA",
                                                  .Limit = c.limit,
                                                  .Offset = c.offset});
    ASSERT_TRUE(available) << c.name << ": " << available.error().what();
    std::vector<std::uint64_t> ids;
    for (const auto& g : available->rows) ids.push_back(g.Base.Id);
    EXPECT_EQ(ids, c.rows) << c.name;
    EXPECT_EQ(available->total, 2) << c.name;

    // The same filter and page through the dataset repository must give the same ids and total.
    auto listed = datasets_->ListDataRestrictionGroups(ctx_, dataset_,
                                                       {.DataAccessRestriction = kAllowSelect,
                                                        .Search = "GA",
                                                        .Limit = c.limit,
                                                        .Offset = c.offset,
                                                        .ExcludeMemberIDs = std::vector<std::uint64_t>{ga2}});
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().what();
    ids.clear();
    for (const auto& g : listed->rows) {
      ids.push_back(g.Group.Base.Id);
      // Members not selected were not asked for, so each row must carry the flag.
      EXPECT_TRUE(g.Selected) << c.name;
    }
    EXPECT_EQ(ids, c.rows) << c.name;
    EXPECT_EQ(listed->total, 2) << c.name;
  }
  // With the members not selected: ga4 (selected only elsewhere) comes back, marked not selected.
  auto all = datasets_->ListDataRestrictionGroups(
      ctx_, dataset_, {.DataAccessRestriction = kAllowSelect, .IncludeNotSelected = true, .Search = "ga4", .Limit = 5});
  ASSERT_TRUE(all) << all.error().what();
  ASSERT_EQ(all->rows.size(), 1u);
  EXPECT_EQ(all->rows[0].Group.Base.Id, ga4);
  EXPECT_FALSE(all->rows[0].Selected);
}

TEST_F(Rules, AvailableMembersAndSelections) {
  const auto ann = user("ann"), bob = user("bob"), cid = user("cid");
  const auto g1 = group("g1"), g2 = group("g2"), g3 = group("g3");
  // The id 999999 belongs to no group. The call still succeeds, and the totals below count only g1
  // and g2 as selected.
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionGroups(ctx_, dataset_, kAllowSelect, {g1, g2, 999999}));
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionGroups(ctx_, dataset_, kAllowSelect, {g1}));  // stays as it is
  // Cid has to be deleted before the selection is added, since the check below relies on a deleted
  // user not being taken in.
  sql("UPDATE app_users SET is_deleted = true WHERE id = ?", {static_cast<std::int64_t>(cid)});
  ASSERT_TRUE(datasets_->AddAssociatedRestrictionUsers(ctx_, dataset_, kAllowSelect, {ann, cid}));
  // Puts g1 in a rule, which makes it unavailable to other rules of this mode; the cases below
  // build on that.
  auto rule = save("r", kAllowSelect, {g1});

  struct Case {
    const char* name;
    ListAvailableMembersParams params;
    std::vector<std::uint64_t> groups;
  };
  // The starting point is g1 and g2 selected, g3 not, and g1 taken by the rule. So the plain case
  // leaves g2, and naming the rule in ExcludeRuleID brings g1 back.
  const Case cases[] = {
      {"selected, not in another rule", {.DataAccessRestriction = kAllowSelect}, {g2}},
      {"the edited rule keeps its own",
       {.ExcludeRuleID = rule.Base.Id, .DataAccessRestriction = kAllowSelect},
       {g1, g2}},
      {"not selected included", {.DataAccessRestriction = kAllowSelect, .IncludeNotSelected = true}, {g2, g3}},
      {"selected excluded",
       {.DataAccessRestriction = kAllowSelect, .ExcludeSelected = true, .IncludeNotSelected = true},
       {g3}},
      {"excluded ids",
       {.ExcludeMemberIDs = {g2}, .DataAccessRestriction = kAllowSelect, .IncludeNotSelected = true},
       {g3}},
      {"search", {.DataAccessRestriction = kAllowSelect, .IncludeNotSelected = true, .Search = "G3"}, {g3}},
  };
  for (const auto& c : cases) {
    auto page = rules_->ListAvailableGroups(ctx_, dataset_, c.params);
    ASSERT_TRUE(page) << c.name << ": " << page.error().what();
    std::vector<std::uint64_t> ids;
    for (const auto& g : page->rows) ids.push_back(g.Base.Id);
    EXPECT_EQ(ids, c.groups) << c.name;
    // Total and row count agree because the three groups fit within the default limit of 30.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.groups.size())) << c.name;
  }
  auto users = rules_->ListAvailableUsers(ctx_, dataset_, {.DataAccessRestriction = kAllowSelect});
  ASSERT_TRUE(users) << users.error().what();
  ASSERT_EQ(users->rows.size(), 1u);  // the deleted user was never selected
  EXPECT_EQ(users->rows[0].Base.Id, ann);

  // The dataset repository's side: flags, counts, iteration, membership tests.
  auto listed = datasets_->ListDataRestrictionGroups(
      ctx_, dataset_, {.DataAccessRestriction = kAllowSelect, .IncludeNotSelected = true});
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->total, 3);
  EXPECT_TRUE(listed->rows[0].Selected);
  // The rows are g1, g2 and g3, and only the last is not selected.
  EXPECT_FALSE(listed->rows[2].Selected);
  nlohmann::ordered_json j = listed->rows[0];
  EXPECT_EQ(j["name"], "g1");
  EXPECT_EQ(j["selected"], true);
  EXPECT_EQ(datasets_->ListDataRestrictionGroups(ctx_, dataset_, {.DataAccessRestriction = kAllowSelect})->total, 2);
  // Counts just the listed ids that are selected: g1 is, g3 is not.
  EXPECT_EQ(*datasets_->CountSelectedDataRestrictionGroups(ctx_, dataset_, kAllowSelect, {g1, g3}), 1);
  EXPECT_EQ(*datasets_->CountSelectedDataRestrictionUsers(ctx_, dataset_, kAllowSelect, {ann, bob}), 1);
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(datasets_->IterateDataRestrictionGroups(
      ctx_, dataset_, kAllowSelect, [&](std::uint64_t g, std::uint64_t, const std::string&) -> Result<bool> {
        // Returning true ends the iteration and false would go on, so one of the two selected
        // groups is seen.
        seen.push_back(g);
        return true;  // stop at the first
      }));
  EXPECT_EQ(seen.size(), 1u);
  auto failed = datasets_->IterateDataRestrictionUsers(
      ctx_, dataset_, kAllowSelect, [](std::uint64_t, std::uint64_t, const std::string&) -> Result<bool> {
        return ::tools::platform::fail("stop here");
      });
  ASSERT_FALSE(failed);
  // Searches within the message, so the test still holds if the repository adds context around the
  // callback's error.
  EXPECT_NE(failed.error().what().find("stop here"), std::string::npos);
  // One selected group among those given is enough: g3 is not selected, g2 is.
  EXPECT_TRUE(*datasets_->InRestrictionGroups(ctx_, dataset_, kAllowSelect, {g3, g2}));
  EXPECT_FALSE(*datasets_->InRestrictionGroups(ctx_, dataset_, kAllowAll, {g1}));
  EXPECT_TRUE(*datasets_->InRestrictionUsers(ctx_, dataset_, kAllowSelect, ann));
  ASSERT_TRUE(datasets_->RemoveAssociatedRestrictionGroups(ctx_, dataset_, kAllowSelect, {g1}));
  EXPECT_EQ(*datasets_->CountSelectedDataRestrictionGroups(ctx_, dataset_, kAllowSelect, {g1, g2}), 1);

  auto d = datasets_->GetRestrictionByID(ctx_, dataset_);
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->DataAccessRestriction, kAllowAll);
  ASSERT_TRUE(datasets_->UpdateDataAccessRestriction(ctx_, *d, kRestrictSelect));
  // The update also changes the passed object; the next check reads the row again to show that the
  // new mode was stored.
  EXPECT_EQ(d->DataAccessRestriction, kRestrictSelect);
  EXPECT_EQ(datasets_->GetRestrictionByID(ctx_, dataset_)->DataAccessRestriction, kRestrictSelect);
  auto missing = datasets_->GetRestrictionByID(ctx_, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(se::find_service_error(missing.error())->Message, "dataset not found");

  // Deleting the dataset leaves nothing behind in the five tables.
  sql("DELETE FROM dataset WHERE id = ?", {static_cast<std::int64_t>(dataset_)});
  for (const char* t : {"data_restriction_group", "data_restriction_user", "data_restriction_rule",
                        "data_restriction_rule_group", "data_restriction_rule_user"}) {
    // A table name cannot be a bound parameter, so it is joined into the text from the fixed list
    // above. The count covers the whole table and reaches 0 only while no other dataset has
    // restriction rows.
    auto n = conn_->query_row(::tools::testing::test_ctx(), std::string("SELECT count(*) AS n FROM ") + t);
    EXPECT_EQ(*n->get<std::int64_t>("n"), 0) << t;
  }
}

}  // namespace
}  // namespace manager::internal::repository::data_restrictions_repo
