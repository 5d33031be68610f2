// The field tables and their walks: `fields` values, column lists, rows, ids and paths.
#include "manager/plugins/youtrack-source/entities.hpp"

#include <gtest/gtest.h>

#include "manager/plugins/youtrack-source/api.hpp"

namespace youtrack_source {
namespace {

using service::Value;

// Pins the record tables from four sides: the `fields` query text, the ordered column list, the
// row built from a JSON answer, and the id and URL handling. Column positions tie the tests
// together: a nested user adds 11 columns and a group 7, so one name added or moved in a table
// shifts the `col_N` paths after it. The row test feeds the lists of CollectColumns and
// CollectCustomColumns into ParseValue, the same path that a load of issues takes. It all runs in
// memory, without a server.
const std::string kUser = "id,type,login,fullName,email,jabberAccountName,ringId,guest,online,banned,avatarUrl";
const std::string kGroup = "id,type,name,ringId,usersCount,icon,allUsersGroup";

// The text is compared whole, so order, nesting and commas count. It asks for `type`, while the
// columns and the JSON answers say `$type`.
TEST(YoutrackEntities, FieldsValues) {
  const std::string project =
      "id,type,name,shortName,description,leader(id,type,login,fullName,email,jabberAccountName,ringId,guest,online,"
      "banned,avatarUrl),createdBy(id,type,login,fullName,email,jabberAccountName,ringId,guest,online,banned,avatarUrl)"
      ",archived,fromEmail,replyToEmail,template,iconUrl,team(id,type,name,ringId,usersCount,icon,allUsersGroup)";
  EXPECT_EQ(CollectFields(Rec::Project), project);
  // The project id inside `instances` is what FilterCustomFields needs to pick one project's
  // fields.
  EXPECT_EQ(CollectFields(Rec::CustomField), "name,fieldType(valueType,isMultiValue),instances(project(id,type))");
  EXPECT_EQ(CollectFields(Rec::Agile),
            "id,type,name,owner(" + kUser + "),visibleFor(" + kGroup + "),visibleForProjectBased,updateableBy(" +
                kGroup + "),updateableByProjectBased,orphansAtTheTop,hideOrphansSwimlane,projects(" + project +
                "),currentSprint(id,type,name,goal,start,finish,archived,isDefault,unresolvedIssuesCount,"
                "previousSprint(id,type)),status(id,type,valid,has_jobs)");
  // The issues and their custom values are part of the sprint's own answer, so a sprint's issue
  // rows need no further request for them.
  EXPECT_EQ(CollectFields(Rec::Sprint),
            "id,type,name,goal,start,finish,archived,isDefault,issues(id,type,idReadable,created,updated,resolved,"
            "numberInPoject,summary,description,usesMarkdown,wikifiedDescription,reporter(" +
                kUser + "),updater(" + kUser + "),draftOwner(" + kUser +
                "),isDraft,votes,commentsCount,customFields(name,value(name))),unresolvedIssuesCount,"
                "previousSprint(id,type)");
}

// A request names more than the columns hold: a board's `projects`, a sprint's `issues` and an
// issue's `customFields` get no fixed column.
TEST(YoutrackEntities, ColumnLists) {
  struct Case {
    Rec kind;
    std::size_t count;
    std::vector<std::pair<std::size_t, std::string>> names;  // some positions and their names
  };
  // The positions add up from the parts. Project: 5 plain names, leader at 5 to 15, createdBy at
  // 16 to 26, 5 plain names, team at 32 to 38, so 39. Issue: 11 plain names, three users of 11 and
  // 3 plain names make 47.
  const std::vector<Case> cases = {
      {Rec::Project,
       39,
       {{1, "$type"}, {5, "leader_id"}, {16, "createdBy_id"}, {27, "archived"}, {38, "team_allUsersGroup"}}},
      {Rec::Agile, 45, {{3, "owner_id"}, {14, "visibleFor_id"}, {32, "currentSprint_id"}, {44, "status_has_jobs"}}},
      {Rec::Sprint, 11, {{8, "unresolvedIssuesCount"}, {9, "previousSprint_id"}, {10, "previousSprint_$type"}}},
      {Rec::Issue, 47, {{11, "reporter_id"}, {33, "draftOwner_id"}, {44, "isDraft"}, {46, "commentsCount"}}},
  };
  for (const auto& c : cases) {
    auto cols = CollectColumns(c.kind);
    ASSERT_EQ(cols.size(), c.count);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // The path is just the position in the list and also the key in the row, so a column put in
      // the middle renumbers those behind it.
      EXPECT_EQ(cols[i].Path, "col_" + std::to_string(i));
      EXPECT_EQ(cols[i].BaseType, cache_connector::common::ColumnType{});
    }
    for (const auto& [at, name] : c.names) EXPECT_EQ(cols[at].Name, name) << c.count;
  }
  auto issue = CollectColumns(Rec::Issue);
  EXPECT_EQ(issue[3].Type, "int64");
  EXPECT_EQ(issue[9].Type, "bool");
  EXPECT_EQ(issue[45].Type, "int");
}

TEST(YoutrackEntities, CustomColumnsAndValues) {
  // `Other project` lists only 0-9 and has to drop out for 0-1; `Note` has no valueType at all.
  const auto settings = nlohmann::json::parse(R"([
    {"name": "Priority", "fieldType": {"valueType": "enum[1]", "isMultiValue": false},
     "instances": [{"project": {"id": "0-1"}}, {"project": {"id": "0-2"}}]},
    {"name": "Other project", "fieldType": {"valueType": "integer"}, "instances": [{"project": {"id": "0-9"}}]},
    {"name": "Points", "fieldType": {"valueType": "integer", "isMultiValue": true},
     "instances": [{"project": {"id": "0-1"}}]},
    {"name": "Due", "fieldType": {"valueType": "date"}, "instances": [{"project": {"id": "0-1"}}]},
    {"name": "At", "fieldType": {"valueType": "date and time"}, "instances": [{"project": {"id": "0-1"}}]},
    {"name": "Estimate", "fieldType": {"valueType": "integer"}, "instances": [{"project": {"id": "0-1"}}]},
    {"name": "Flag", "fieldType": {"valueType": "string"}, "instances": [{"project": {"id": "0-1"}}]},
    {"name": "Note", "fieldType": {}, "instances": [{"project": {"id": "0-1"}}]}
  ])");
  // 47 is the size of the fixed issue list, so the numbering goes on from there. The dropped entry
  // leaves no gap: Points comes right after Priority as col_48.
  auto custom = CollectCustomColumns(FilterCustomFields(settings, "0-1"), 47);
  // isMultiValue wins over the value type: Points is an integer field but becomes an array.
  // `enum[1]` and a missing valueType both end as string.
  const std::vector<service::ColumnInfo> want = {
      {"Priority", "col_47", "string", {}}, {"Points", "col_48", "array", {}},   {"Due", "col_49", "date", {}},
      {"At", "col_50", "datetime", {}},     {"Estimate", "col_51", "int64", {}}, {"Flag", "col_52", "string", {}},
      {"Note", "col_53", "string", {}}};
  EXPECT_EQ(custom, want);

  auto columns = CollectColumns(Rec::Issue);
  columns.insert(columns.end(), custom.begin(), custom.end());
  columns.push_back({"Unfilled", "col_54", "string", {}});
  // The custom values stand in another order than their columns, so they must be matched by name.
  const auto issue = nlohmann::json::parse(R"({
    "id": "2-7", "$type": "Issue", "idReadable": "P-7", "created": 1700000000000, "summary": "s",
    "reporter": {"login": "ann", "$type": "User"}, "updater": {"login": "bob"}, "draftOwner": null,
    "isDraft": true, "votes": 3, "commentsCount": 4,
    "customFields": [
      {"name": "Priority", "value": {"name": "Major", "id": "1"}},
      {"name": "Points", "value": [{"name": "1"}, {"name": "2"}, {"id": "no name"}]},
      {"name": "Due", "value": null},
      {"name": "Flag", "value": true},
      {"name": "Estimate", "value": 90},
      {"name": "Note", "value": "free text"},
      {"name": "At", "value": {"id": "no name"}}
    ]})");
  auto row = ParseValue(Rec::Issue, issue, columns);
  // Checked before the lookups, since a missing key read with [] could pass for a null value.
  EXPECT_EQ(row.size(), columns.size());  // every column present
  EXPECT_EQ(row["col_0"], Value("2-7"));
  EXPECT_EQ(row["col_1"], Value("Issue"));
  EXPECT_EQ(row["col_3"], Value(int64_t{1700000000000}));
  EXPECT_EQ(row["col_4"], Value(int64_t{0}));  // absent: zero
  EXPECT_EQ(row["col_13"], Value("ann"));      // reporter_login
  EXPECT_EQ(row["col_12"], Value("User"));     // reporter_$type
  EXPECT_EQ(row["col_35"], Value(""));         // draftOwner_login of a null user
  // The fields after the three nested users keep the issue's own names.
  EXPECT_EQ(row["col_44"], Value(true));
  EXPECT_EQ(row["col_45"], Value(int64_t{3}));
  EXPECT_EQ(row["col_46"], Value(int64_t{4}));
  EXPECT_EQ(row["col_47"], Value("Major"));
  // The element without a name is skipped, so three elements give a list of two.
  EXPECT_EQ(row["col_48"], Value(service::ValueList{Value("1"), Value("2")}));
  EXPECT_EQ(row["col_49"], Value());  // null
  EXPECT_EQ(row["col_50"], Value());  // an object without a name
  // The number is stored as a double although its column says int64; the column type does not tell
  // the type of the stored value.
  EXPECT_EQ(row["col_51"], Value(90.0));
  EXPECT_EQ(row["col_52"], Value());  // a boolean
  EXPECT_EQ(row["col_53"], Value("free text"));
  EXPECT_EQ(row["col_54"], Value());

  // A project's fields after its nested users fill their own columns too.
  const auto project = nlohmann::json::parse(
      R"({"id": "0-1", "leader": {"login": "l"}, "createdBy": {"login": "c"}, "archived": true,
          "fromEmail": "f@x", "replyToEmail": "r@x", "template": true, "iconUrl": "/i", "team": {"name": "t"}})");
  // leader starts at 5 and its login is 2 further on, at 7; createdBy starts 11 later, which puts
  // its login at 18.
  auto prow = ParseValue(Rec::Project, project, CollectColumns(Rec::Project));
  EXPECT_EQ(prow["col_7"], Value("l"));
  EXPECT_EQ(prow["col_18"], Value("c"));
  EXPECT_EQ(prow["col_27"], Value(true));
  EXPECT_EQ(prow["col_28"], Value("f@x"));
  EXPECT_EQ(prow["col_29"], Value("r@x"));
  EXPECT_EQ(prow["col_30"], Value(true));
  EXPECT_EQ(prow["col_31"], Value("/i"));
  EXPECT_EQ(prow["col_34"], Value("t"));
}

// The step is the number of id parts without a trailing `all`: `0-1@b-2@all` has three parts and
// gives 2, like `0-1@b-2`. More than three parts is an error, not a deeper step.
TEST(YoutrackEntities, StepsIdsAndPaths) {
  struct Case {
    std::string id;
    int step;  // -1: "Bad request, invalid id"
  };
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"all", 0},
                                         {"0-1", 1},
                                         {"0-1@all", 1},
                                         {"0-1@b-2", 2},
                                         {"0-1@b-2@all", 2},
                                         {"0-1@b-2@s-3", 3},
                                         {"0-1@b-2@s-3@x", -1}}) {
    auto step = GetStepByMultiID(c.id);
    if (c.step < 0) {
      ASSERT_FALSE(step) << c.id;
      EXPECT_EQ(step.error().what(), "Bad request, invalid id");
    } else {
      ASSERT_TRUE(step) << c.id;
      EXPECT_EQ(*step, c.step) << c.id;
    }
  }
  EXPECT_EQ(GetIDByEntity("p@b", 1), "b");
  EXPECT_EQ(GetIDByEntity("p@b", 2), "");

  auto base = Base::parse("https://yt.example.org/youtrack///");
  ASSERT_TRUE(base);
  // Part 0, the project, does not appear in these paths, so the server's answer is not narrowed to
  // a project by them.
  EXPECT_EQ(base->url(PathOf(Rec::Sprint, "p@b")), "https://yt.example.org/youtrack/api/agiles/b/sprints");
  EXPECT_EQ(base->url(PathOf(Rec::Sprint, "p@b@all")), "https://yt.example.org/youtrack/api/agiles/b/sprints");
  EXPECT_EQ(base->url(PathOf(Rec::Sprint, "p@b@s")), "https://yt.example.org/youtrack/api/agiles/b/sprints/s");
  EXPECT_EQ(base->url(PathOf(Rec::Agile, "p@all")), "https://yt.example.org/youtrack/api/agiles");
  // An id part is one segment whatever it holds.
  EXPECT_EQ(base->url(PathOf(Rec::Sprint, "p@../../admin@a/b")),
            "https://yt.example.org/youtrack/api/agiles/..%2F..%2Fadmin/sprints/a%2Fb");
  // A part that is only dots has no slash to encode, so the dots themselves are encoded. In
  // `../../admin` the encoded slashes already keep it one segment.
  EXPECT_EQ(base->url(PathOf(Rec::Sprint, "p@..@.")), "https://yt.example.org/youtrack/api/agiles/%2E%2E/sprints/%2E");
}

}  // namespace
}  // namespace youtrack_source
