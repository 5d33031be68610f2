/*
 * Checks the builder's row filters in two ways: as text, through show, and as row keys, by running
 * them on the caches of the fixture against one table of nine rows. SetUp stores the dataset, the
 * users, two groups and their rights; a test then adds restrictions with rule, builds with make
 * for a mode and a caller, and compares the selected keys with expect_rows. Rights, rules and
 * integration filters are read through repositories, so whatever a case relies on has to be stored
 * before make runs. The restriction mode is not stored: make sets it on a copy of the dataset,
 * which lets cases of different modes share one fixture.
 */
#include "manager/backend/internal/services/filter-builder/filter_builder.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "manager/backend/internal/services/filter-builder/cache_engines_test_support.hpp"

namespace manager::internal::services::filter_builder {
namespace {

namespace se = ::tools::server_errors;
namespace dsr = ::manager::internal::repository::dataset_repo;
namespace drr = ::manager::internal::repository::data_restrictions_repo;
namespace orvex = ::manager::internal::integrations::integration_orvex;
namespace ar = ::manager::internal::repository::access_rights_repo;
using ::cache_connector::common::ColumnType;

// A rule filter as text: "path action value", groups in brackets with their members' connectors.
std::string show(const RuleFilter& f);
// The connector between two filters is taken from the first of them, since Logical joins a filter
// to the one after it. Anything but the two spellings of OR, an empty text included, prints as
// AND, and the Logical of the last filter never shows. An empty list gives an empty text, which
// the cases use for "no filter".
std::string show(const std::vector<RuleFilter>& fs) {
  std::string out;
  for (std::size_t i = 0; i < fs.size(); ++i) {
    if (i) out += fs[i - 1].Logical == "OR" || fs[i - 1].Logical == "or" ? " OR " : " AND ";
    out += show(fs[i]);
  }
  return out;
}
// The action is looked at before the name, so a no-rows condition prints as NO_ROWS whatever else
// it holds. An empty name marks a group, and a group without members prints as "()".
std::string show(const RuleFilter& f) {
  if (f.Action == ::cache_connector::common::kActionNoRows) return "NO_ROWS";
  if (f.Name.empty()) return "(" + show(f.Child) + ")";
  return f.Name + " " + f.Action + " " + f.Value.debug_string();
}

// Callers differ in what they hold: reader_ has a read right and no group, member_ and grouped_ a
// read right and both groups, editor_ an edit right, stranger_ nothing.
class Filters : public ar::testing::RightsDb {
 protected:
  void SetUp() override {
    // Has to come first: the services below are made from the members of the base fixture.
    RightsDb::SetUp();
    rights_ = access_rights_service::NewAccessRightsService(repo_, extractor_);
    rules_ = drr::NewDataRestrictionsRepo(extractor_);
    members_ = dsr::NewDataRestrictionsDatasetRepo(extractor_);
    integration_repo_ = orvex::NewIntegrationRepo(extractor_);
    integration_ = std::make_shared<orvex::Service>(integration_repo_, *orvex::NewIntegrationRemote(""));
    // The id comes from the database because rights and rules are stored against it. The columns
    // are added to the model alone.
    dataset_.Base.Id =
        returning_id("INSERT INTO dataset (name, create_date, update_date) VALUES ('d', now(), now()) RETURNING id");
    for (std::uint64_t id : {1, 2, 3}) {
      models::Column c;
      c.Base.Id = id;
      c.Path = "col_" + std::to_string(id);
      c.BaseType = id == 3 ? ColumnType::Boolean : ColumnType::Text;
      // Only the true text is set. The LIKE_I cases depend on it: "yes" has to be recognised as
      // true for this column.
      if (id == 3) c.Formatter.BoolTrueFormat = "yes";
      dataset_.Columns.push_back(c);
    }
    // Column 4 is computed on each query result: no path, no stored values.
    models::Column computed;
    computed.Base.Id = 4;
    computed.Name = "ratio";
    computed.Calculate = models::CalculateColumn{.SaveResult = false};
    dataset_.Columns.push_back(computed);
    // The owner is a user no case calls as, so no caller gets in by owning the dataset.
    owner(ar::kEntityDataset, dataset_.Base.Id, user("owner"));
    reader_ = user("reader");
    member_ = user("member");
    grouped_ = user("grouped");
    // member_ and grouped_ share both groups, so a difference between their results comes from the
    // rules given to member_ personally.
    group_ = group("team", {member_, grouped_});
    group2_ = group("second team", {member_, grouped_});
    user_row(ar::kEntityDataset, dataset_.Base.Id, reader_, ar::kAccessRead);
    user_row(ar::kEntityDataset, dataset_.Base.Id, member_, ar::kAccessRead);
    user_row(ar::kEntityDataset, dataset_.Base.Id, grouped_, ar::kAccessRead);
    editor_ = user("editor");
    stranger_ = user("stranger");
    user_row(ar::kEntityDataset, dataset_.Base.Id, editor_, ar::kAccessEdit);
    // The log goes to memory, where a test can read back what the builder reported.
    log_->set_output(lines_);
    // k is the row's key; col_3 the boolean, null in row 6; rows 7 to 9 hold texts that SQL could mistake.
    std::vector<::cache_connector::common::RowMap> rows;
    // Rows 1 to 6 overlap on purpose: "a" in col_1 is rows 1 and 2, "t" in col_2 rows 2 and 3, "c"
    // in col_1 rows 3 and 6. A condition dropped or joined wrongly therefore changes the list of
    // keys.
    const char* texts[][2] = {{"a", "b"}, {"a", "t"},    {"c", "t"},           {"x", "y"},          {"r", "x"},
                              {"c", "z"}, {"it's", "q"}, {"back\\slash", "q"}, {"' OR 1=1 --", "q"}};
    // Keys count from 1 and the texts from 0. col_3 comes out true for 1, 3 and 5 and false for 2,
    // 4, 7, 8 and 9.
    for (int k = 1; k <= 9; ++k)
      rows.push_back({{"k", double(k)},
                      {"col_1", texts[k - 1][0]},
                      {"col_2", texts[k - 1][1]},
                      {"col_3", k == 6  ? ::cache_connector::common::Value{}
                                : k > 6 ? ::cache_connector::common::Value{false}
                                        : ::cache_connector::common::Value{k % 2 == 1}}});
    caches_.fill("c_rows",
                 {{"k", ColumnType::Number},
                  {"col_1", ColumnType::Text},
                  {"col_2", ColumnType::Text},
                  {"col_3", ColumnType::Boolean}},
                 rows);
  }

  // The keys of the rows the filters select on every cache, or the first cache's error.
  void expect_rows(const std::vector<RuleFilter>& filters, const std::string& want, const std::string& name) {
    ::cache_connector::common::Rule r;
    // Must be the table name SetUp filled. Only k is read, so the result is a plain list of keys
    // such as "2,3".
    r.TableName = {"c_rows"};
    r.Column = {{"k", "", ""}};
    r.Filter = filters;
    // The same keys are wanted from each cache, so a filter that one of them reads differently
    // fails under that cache's name.
    for (auto& e : caches_.all())
      EXPECT_EQ(testing::CacheEngines::rows(e, {r}, {"k"}), want) << name << " on " << e.name;
  }

  ::app_types::type_module::UserAccessInfo caller(std::uint64_t id) const {
    ::app_types::type_module::UserAccessInfo u;
    u.user_id = id;
    // Written out by hand, so it has to agree with the groups SetUp stores: a user added to a
    // group there must be added here too.
    u.groups_id =
        id == member_ || id == grouped_ ? std::vector<std::uint64_t>{group_, group2_} : std::vector<std::uint64_t>{};
    return u;
  }

  // A rule of the dataset under mode with its filters, for the users and groups given.
  void rule(const std::string& name, const std::string& mode, std::vector<models::DatasetFilter> filters,
            std::vector<std::uint64_t> users, std::vector<std::uint64_t> groups = {}) {
    models::DataRestrictionRule r;
    r.Name = name;
    r.DatasetId = dataset_.Base.Id;
    r.DataAccessRestriction = mode;
    r.Filters.Items = std::move(filters);
    // Saved before the links are built, because they need the id this call leaves in r. A failed
    // ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(rules_->SaveRule(ctx_, r));
    last_rule_ = r.Base.Id;
    std::vector<models::DataRestrictionRuleUser> us;
    // The mode is stored on the rule and again on each link, and both get the same value here.
    for (auto u : users)
      us.push_back(
          {.DataRestrictionRuleId = r.Base.Id, .UserId = u, .DatasetId = r.DatasetId, .DataAccessRestriction = mode});
    std::vector<models::DataRestrictionRuleGroup> gs;
    for (auto g : groups)
      gs.push_back(
          {.DataRestrictionRuleId = r.Base.Id, .GroupId = g, .DatasetId = r.DatasetId, .DataAccessRestriction = mode});
    // Either list may be empty, as for a rule given to a group alone, and the call still has to
    // succeed.
    ASSERT_TRUE(rules_->AddRuleUsers(ctx_, us));
    ASSERT_TRUE(rules_->AddRuleGroups(ctx_, gs));
  }

  Result<std::vector<RuleFilter>> make(const std::string& mode, std::uint64_t who, const std::vector<Filter>* filters) {
    // The mode is set on a copy, so dataset_ stays as SetUp left it and the order of the cases
    // does not matter.
    auto d = dataset_;
    d.DataAccessRestriction = mode;
    FilterBuilder fb(rights_, rules_, members_, integration_, d, caller(who), log_);
    return fb.Make(ctx_, filters);
  }

  models::Dataset dataset_;
  // Id of the rule saved last. The next call of rule overwrites it, so a test that needs it copies
  // it at once.
  std::uint64_t last_rule_ = 0;
  std::uint64_t reader_ = 0, member_ = 0, grouped_ = 0, group_ = 0, group2_ = 0, editor_ = 0, stranger_ = 0;
  std::shared_ptr<access_rights_service::Service> rights_;
  std::shared_ptr<drr::Repository> rules_;
  std::shared_ptr<dsr::DataRestrictionsRepository> members_;
  std::shared_ptr<orvex::Repository> integration_repo_;
  std::shared_ptr<orvex::Service> integration_;
  std::shared_ptr<::tools::logging::MemoryWriter> lines_ = std::make_shared<::tools::logging::MemoryWriter>();
  std::shared_ptr<::tools::logging::Logger> log_ = std::make_shared<::tools::logging::Logger>();
  testing::CacheEngines caches_;
};

// All rules are stored up front and the mode of a case decides which of them count. member_, for
// one, gets "mine 1" under allow-select but "lost" under restrict-select.
TEST_F(Filters, RestrictionModesAndRules) {
  rule("mine 1", dsr::kAllowSelect,
       {{.Logical = "AND", .ColumnId = 1, .Action = "EQ", .Value = "a"}, {.ColumnId = 2, .Action = "EQ", .Value = "b"}},
       {member_});
  rule("team", dsr::kAllowSelect, {{.ColumnId = 2, .Action = "EQ", .Value = "t"}}, {}, {group_});
  // Column 99 does not exist, so its condition becomes NO_ROWS and this rule selects nothing. Were
  // the condition dropped instead, col_1 EQ "c" alone would let in rows 3 and 6, and 6 would show
  // up in the case of grouped_.
  rule("second team", dsr::kAllowSelect,
       {{.ColumnId = 1, .Action = "EQ", .Value = "c"}, {.ColumnId = 99, .Action = "EQ"}}, {}, {group2_});
  rule("all", dsr::kRestrictAll, {{.ColumnId = 2, .Action = "EQ", .Value = "z"}}, {reader_});
  // Every filter of this rule names a column the dataset does not hold (or none at all).
  rule("lost", dsr::kRestrictSelect, {{.ColumnId = 99, .Action = "EQ", .Value = "q"}, {.Action = "EQ"}}, {member_});
  const std::uint64_t lost = last_rule_;
  // A rule on the computed column, alone or beside a condition it is OR'ed with.
  const std::uint64_t computing = user("computing"), computing_or = user("computing or");
  // These two rules get callers of their own. Given to reader_, they would apply in the case
  // "allow-all without rules", which expects no filter.
  user_row(ar::kEntityDataset, dataset_.Base.Id, computing, ar::kAccessRead);
  user_row(ar::kEntityDataset, dataset_.Base.Id, computing_or, ar::kAccessRead);
  rule("computed", dsr::kAllowAll, {{.ColumnId = 4, .Action = "EQ", .Value = 1}}, {computing});
  const std::uint64_t computed = last_rule_;
  rule("computed or", dsr::kAllowAll,
       {{.Logical = "OR", .ColumnId = 4, .Action = "NEQ", .Value = 1}, {.ColumnId = 1, .Action = "EQ", .Value = "a"}},
       {computing_or});
  // Being listed for a mode is stored apart from the rules. Listing group_ is enough to let
  // member_ and grouped_ in under allow-select, and the rule of group2_ then counts for grouped_
  // as well. reader_ is listed under restrict-select, where being listed shuts a caller out.
  ASSERT_TRUE(members_->AddAssociatedRestrictionGroups(ctx_, dataset_.Base.Id, dsr::kAllowSelect, {group_}));
  ASSERT_TRUE(members_->AddAssociatedRestrictionUsers(ctx_, dataset_.Base.Id, dsr::kRestrictSelect, {reader_}));

  // In the raw strings the outermost brackets belong to the literal. What remains has two levels:
  // the outer pair is the whole restriction, each inner pair one rule.
  struct Case {
    std::string name, mode;
    std::uint64_t who;
    std::string want;       // "403": refused
    std::string rows = "";  // the keys selected on every cache
  } cases[] = {
      {"editor, restrict-all", dsr::kRestrictAll, editor_, "", "1,2,3,4,5,6,7,8,9"},
      {"reader, restrict-all, even with rules", dsr::kRestrictAll, reader_, "403"},
      {"reader, allow-select, listed through a group: the own rule replaces the groups'", dsr::kAllowSelect, member_,
       R"(((col_1 EQ "a" AND col_2 EQ "b")))", "1"},
      {"the groups' rules as alternatives, a filter on a column gone stands as no row", dsr::kAllowSelect, grouped_,
       R"(((col_2 EQ "t") OR (col_1 EQ "c" AND NO_ROWS)))", "2,3"},
      {"reader, allow-select, not listed", dsr::kAllowSelect, reader_, "403"},
      {"reader, restrict-select, listed personally", dsr::kRestrictSelect, reader_, "403"},
      {"reader, restrict-select, not listed, a rule of filters on no column: no row", dsr::kRestrictSelect, member_,
       "((NO_ROWS AND NO_ROWS))", ""},
      {"allow-all without rules", dsr::kAllowAll, reader_, "", "1,2,3,4,5,6,7,8,9"},
      {"a rule on a computed column: no row", dsr::kAllowAll, computing, "((NO_ROWS))", ""},
      {"a computed column's condition OR'ed: the other condition alone", dsr::kAllowAll, computing_or,
       R"(((NO_ROWS OR col_1 EQ "a")))", "1,2"},
      {"no right at all, even under allow-all", dsr::kAllowAll, stranger_, "403"},
  };
  for (const auto& c : cases) {
    auto r = make(c.mode, c.who, nullptr);
    // A refusal carries no filters, so the case ends after the code and the message. The service
    // error is searched for in the returned error, and the null check comes before it is read.
    if (c.want == "403") {
      ASSERT_FALSE(r) << c.name;
      auto* e = se::find_service_error(r.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->HttpCode, 403) << c.name;
      EXPECT_EQ(e->Message, "dataset access forbidden") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().what();
    EXPECT_EQ(show(*r), c.want) << c.name;
    expect_rows(*r, c.rows, c.name);
  }
  // Each filter standing as no row is logged with its dataset and rule.
  const std::string logged = lines_->text();
  // The two filters of "lost" are reported apart: one by its column id 99, the one without a
  // column as "(none)".
  for (const char* column : {"99", "(none)"})
    EXPECT_NE(logged.find(fmt::format("restriction rule {} (lost) of dataset {} filters on column {},", lost,
                                      dataset_.Base.Id, column)),
              std::string::npos)
        << logged;
  EXPECT_NE(logged.find(fmt::format("restriction rule {} (computed) of dataset {} filters on column 4 (ratio), whose "
                                    "values are computed",
                                    computed, dataset_.Base.Id)),
            std::string::npos)
      << logged;
  // The group connectors: the rules' groups are OR'ed, the whole restriction AND'ed to what follows.
  auto r = make(dsr::kAllowSelect, member_, nullptr);
  // With no integration or client filters the restriction is the only element. Its one rule has
  // nothing after it, so the rule's OR does not show in the text and is read from the field
  // instead.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Logical, "AND");
  EXPECT_EQ((*r)[0].Child[0].Logical, "OR");
}

// Here the three sources meet for one caller: a stored rule, an integration filter and the
// client's own filters.
TEST_F(Filters, ClientFiltersIntegrationAndBooleans) {
  rule("r", dsr::kAllowAll, {{.ColumnId = 1, .Action = "EQ", .Value = "r"}}, {reader_});
  // An integration filter names its column by path, where rules and client filters use the column
  // id.
  ASSERT_TRUE(integration_repo_->SaveUserFilters(
      ctx_, reader_,
      {{.UserID = reader_, .DatasetFilter = {.Action = "IN", .FilterValue = {"x"}}, .ColumnPath = "col_2"}}));

  // The filters on 77, on the computed column 4 and on no column have to vanish. The last entry is
  // a group whose members both name unknown columns.
  std::vector<Filter> client = {
      {.logical = "OR", .column_id = 1, .action = "EQ", .value = "r"},
      {.column_id = 2, .action = "EQ", .value = "y"},
      {.column_id = 77, .action = "EQ", .value = "gone"},
      {.column_id = 4, .action = "EQ", .value = "computed"},
      {.action = "EQ", .value = "no column"},
      {.logical = "OR", .child = {{.column_id = 98, .action = "EQ"}, {.column_id = 99, .action = "EQ"}}}};
  auto r = make(dsr::kAllowAll, reader_, &client);
  ASSERT_TRUE(r) << r.error().what();
  // The group that lost both members stays as "()", while single filters without a usable column
  // leave nothing behind. The brackets around the client's part keep its OR from reaching past the
  // restriction.
  EXPECT_EQ(show(*r), R"(((col_1 EQ "r")) AND (col_2 IN ["x"]) AND (col_1 EQ "r" OR col_2 EQ "y" AND ()))");
  // R AND I AND (X OR Y): row 4 meets Y alone and stays out.
  expect_rows(*r, "5", "restriction, integration, client group");

  struct Case {
    // The column's true text "yes" turns into EQ true and "false" into EQ false. "Yes" in another
    // case and a JSON true match neither, so the filter is left out and all nine rows come back.
    nlohmann::json value;
    std::string want, rows;
  } booleans[] = {{"yes", "(col_3 EQ true)", "1,3,5"},
                  {"false", "(col_3 EQ false)", "2,4,7,8,9"},
                  {"Yes", "", "1,2,3,4,5,6,7,8,9"},
                  {true, "", "1,2,3,4,5,6,7,8,9"}};
  for (const auto& c : booleans) {
    // editor_ has no rules or integration filters in this test, so the result is the client's
    // group alone.
    std::vector<Filter> f = {{.column_id = 3, .action = "LIKE_I", .value = c.value}};
    auto got = make(dsr::kAllowAll, editor_, &f);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(show(*got), c.want) << c.value.dump();
    expect_rows(*got, c.rows, "LIKE_I on a boolean: " + c.value.dump());
  }
  // The conversion goes by the exact spelling LIKE_I. In lower case the filter passes through
  // unchanged and keeps the "Yes" that LIKE_I would drop.
  std::vector<Filter> other = {{.column_id = 3, .action = "like_i", .value = "Yes"}};
  EXPECT_EQ(show(*make(dsr::kAllowAll, editor_, &other)), R"((col_3 like_i "Yes"))");

  EXPECT_EQ(show(*make(dsr::kAllowAll, editor_, nullptr)), "");

  // Values SQL could mistake match their literal text only; an action with SQL in it fails on every cache.
  struct Literal {
    // Empty rows mean that no row holds the text. Were such a value read as SQL, its OR condition
    // would bring rows back instead.
    nlohmann::json value;
    std::string rows;
  } literals[] = {{"it's", "7"},        {"back\\slash", "8"},  {"' OR 1=1 --", "9"},
                  {"x' OR '1'='1", ""}, {"\\' OR 1=1 --", ""}, {nlohmann::json::array({"it's", "' OR 1=1 --"}), "7,9"}};
  for (const auto& c : literals) {
    // A list needs IN, and each element is matched as its own literal: rows 7 and 9.
    std::vector<Filter> f = {{.column_id = 1, .action = c.value.is_array() ? "IN" : "EQ", .value = c.value}};
    auto got = make(dsr::kAllowAll, editor_, &f);
    ASSERT_TRUE(got) << got.error().what();
    expect_rows(*got, c.rows, "literal " + c.value.dump());
  }
  // The builder does not check the action. make succeeds and the error appears only when a cache
  // runs the rule.
  std::vector<Filter> injected = {{.column_id = 1, .action = "EQ OR 1=1", .value = "a"}};
  auto refused = make(dsr::kAllowAll, editor_, &injected);
  ASSERT_TRUE(refused) << refused.error().what();
  ::cache_connector::common::Rule rule{.TableName = {"c_rows"}, .Column = {{"k", "", ""}}, .Filter = *refused};
  // The helper returns an error as text. rfind from position 0 tests the prefix alone, since the
  // rest of the message may differ between caches.
  for (auto& e : caches_.all())
    EXPECT_EQ(testing::CacheEngines::rows(e, {rule}, {"k"}).rfind("error: ", 0), 0u) << e.name;

  // The JSON library reads these braces as the object {"a": 1}, not as a list, because the inner
  // pair starts with a string.
  std::vector<Filter> object = {{.column_id = 1, .action = "EQ", .value = {{"a", 1}}}};
  auto bad = make(dsr::kAllowAll, editor_, &object);
  ASSERT_FALSE(bad);
  EXPECT_EQ(se::find_service_error(bad.error())->HttpCode, 400);
}

}  // namespace
}  // namespace manager::internal::services::filter_builder
