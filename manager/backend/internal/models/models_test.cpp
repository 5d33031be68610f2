/*
 * Pins down the stored and JSON forms of the model records, along with their lookups, enumerations
 * and error messages. Typically a record is filled in memory, encoded, compared with an exact text
 * and in several tests read back, so a changed key name, key order or omission rule shows up as a
 * failed comparison. The dataset lock test is the one that needs a PostgreSQL database; it creates
 * its own table there.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/models/segment.hpp"
#include "manager/backend/internal/models/shared.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {
namespace {

namespace db = ::tools::db;
using ::cache_connector::common::ColumnType;

// Builds a condition in one call; an empty text, nullopt or nullptr argument yields a member whose
// key is left out of the JSON.
DatasetFilter dataset_filter(std::string logical, std::optional<std::uint64_t> column, std::string action,
                             nlohmann::json value) {
  DatasetFilter f;
  f.Logical = std::move(logical);
  f.ColumnId = column;
  f.Action = std::move(action);
  f.Value = std::move(value);
  return f;
}

TEST(Column, NewColumnDefaultsAndGivenFormatter) {
  // No formatter is passed here, so the checks below see the default one.
  Column c = NewColumn("Sum", "col_3", "sum", "number", 7, ColumnType::Number, 2);
  EXPECT_EQ(c.HasIndex, 0);
  EXPECT_EQ(c.Base.Id, 0u);
  EXPECT_EQ(c.Formatter.DigitCapacity, 2);
  EXPECT_TRUE(c.Formatter.DigitCapacityEnabled);
  EXPECT_EQ(c.Formatter.BoolTrueFormat, "true");
  ASSERT_TRUE(c.Formatter.DateFormat);
  ASSERT_EQ(c.Formatter.DateFormat->size(), 7u);
  for (const auto& d : *c.Formatter.DateFormat) EXPECT_FALSE(d.Disabled) << d.Type;
  EXPECT_EQ((*c.Formatter.DateFormat)[2].Suffix, " ");
  EXPECT_EQ(c.GetColumnInfoType(), (::cache_connector::common::Column{"col_3", ColumnType::Number}));

  ColumnFormatSettings mine;
  mine.Prefix = "$";
  // The given formatter is compared as a whole, so it must be taken over as it is, not merged with
  // the defaults.
  Column d = NewColumn("x", "col_1", "x", "text", std::nullopt, ColumnType::Text, 0, std::nullopt, std::nullopt, mine);
  EXPECT_EQ(d.Formatter, mine);
}

TEST(ColumnFormatSettings, DatabaseEncoding) {
  ColumnFormatSettings s = DefaultColumnFormatSettings();
  auto v = s.to_db();
  // The ASSERT form leaves the test on failure, which keeps the dereferences below from touching
  // an error result.
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind(), db::Value::Kind::Bytes);
  const std::string& text = v->get_if<db::Bytes>()->data;
  // rfind with position 0 can match only at the start, which makes this a prefix check; the text
  // after it is left open.
  EXPECT_EQ(text.rfind(R"({"prefix":"","suffix":"","digit_capacity":2,"digit_capacity_enabled":true,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"({"type":"year","value":"xl","disabled":false,"suffix":"-"})"), std::string::npos);

  ColumnFormatSettings back;
  ASSERT_TRUE(back.from_db(*v));
  EXPECT_EQ(back, s);

  // digit_capacity null and a missing date_format read as absent.
  ASSERT_TRUE(back.from_db(db::Value::bytes(R"({"prefix":"a","digit_capacity":null})")));
  EXPECT_EQ(back.Prefix, "a");
  // back still held a digit capacity of 2 and a date list from the previous read, so this also
  // shows that old values are cleared.
  EXPECT_FALSE(back.DigitCapacity);
  EXPECT_FALSE(back.DateFormat);

  // The first two cases fail on the kind of value, even though the text {} would be valid JSON;
  // the third is bytes and gets as far as the parser.
  struct Bad {
    db::Value value;
    std::string message;
  } cases[] = {
      {db::Value(), "ColumnFormatSettings.Scan(): unexpected data type"},
      {db::Value("{}"), "ColumnFormatSettings.Scan(): unexpected data type"},
      {db::Value::bytes("{oops"), "models ColumnFormatSettings Scan Unmarshal failed"},
  };
  for (const auto& c : cases) {
    auto r = back.from_db(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Filter, CompositeColumns) {
  FilterDatasetFilters f;
  // Only the column is set, so this condition shrinks to {"column_id":5}; the next one has no
  // column and loses that key instead.
  f.Items.push_back(dataset_filter("", 5, "", nullptr));
  f.Items.push_back(dataset_filter("and", std::nullopt, "eq", nlohmann::json::array({1, "a"})));
  auto v = f.to_db();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_if<db::Bytes>()->data, R"([{"column_id":5},{"logical":"and","action":"eq","value":[1,"a"]}])");
  FilterDatasetFilters back;
  ASSERT_TRUE(back.from_db(*v));
  EXPECT_EQ(back, f);
  // The list itself refuses a null value; only the optional custom selection treats null as
  // absent.
  EXPECT_EQ(back.from_db(db::Value()).error().message(), "DatasetFilter.Scan(): unexpected data type");

  auto none = custom_select_to_db(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto read_none = custom_select_from_db(*none);
  // Two layers are checked: the outer result says the read succeeded, the inner optional says that
  // nothing was stored.
  ASSERT_TRUE(read_none);
  EXPECT_FALSE(*read_none);
  auto some = custom_select_to_db(FilterCustomSelect{{{"k", "Label"}}});
  auto read_some = custom_select_from_db(*some);
  ASSERT_TRUE(read_some && *read_some);
  EXPECT_EQ((*read_some)->Items.at(0).Label, "Label");
  // The text [] would parse as an empty list, but it is refused because it arrives as text and not
  // as bytes.
  EXPECT_EQ(FilterCustomSelect().from_db(db::Value("[]")).error().message(),
            "CustomSelection.Scan(): unexpected data type");
}

TEST(Segment, SortsAndFiltersTakeTextOrBytes) {
  Filters f;
  // A group holding one leaf: the group drops its empty column, action and value, and the leaf
  // drops its empty logical and child, which gives the nested text expected below.
  f.Items.push_back(SegmentFilter{"or", std::nullopt, "", nullptr, {SegmentFilter{"", 1, "gt", 3, {}}}});
  auto v = f.to_db();
  ASSERT_TRUE(v);
  // Segment filters are written as text, unlike the dataset filter list, which is written as
  // bytes.
  EXPECT_EQ(v->kind(), db::Value::Kind::Text);
  EXPECT_EQ(*v->as_text(), R"([{"logical":"or","child":[{"column_id":1,"action":"gt","value":3}]}])");
  Filters back;
  // The same JSON is handed back as bytes to show that reading is not tied to the kind used for
  // writing.
  ASSERT_TRUE(back.from_db(db::Value::bytes(*v->as_text())));
  EXPECT_EQ(back, f);

  Sorts s;
  // An integer is neither text nor bytes, so it fails on its kind; the broken text on the next
  // line passes that check and fails in the parser.
  EXPECT_EQ(s.from_db(db::Value(int64_t{1})).error().message(), "DatasetSegment.Scan(): unexpected data type");
  EXPECT_EQ(s.from_db(db::Value("[{")).error().message(), "models Sorts Scan Unmarshal failed");
}

TEST(Formula, ReadsBytesOnly) {
  Formula f;
  // The content is taken as plain text: a + b is not valid JSON, yet it reads back unchanged.
  ASSERT_TRUE(f.from_db(db::Value::bytes("a + b")));
  EXPECT_EQ(f.Text, "a + b");
  EXPECT_EQ(f.from_db(db::Value("a")).error().message(), "Formula.Scan(): unexpected data type");
}

TEST(SharedType, Validate) {
  // An out of nullopt marks an input that must be refused. Empty input becomes unlimited, and
  // matching is case-sensitive: timeLimit passes while timelimit does not.
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"", "unlimited"},          {"unlimited", "unlimited"},  {"password", "password"},
               {"timeLimit", "timeLimit"}, {"timelimit", std::nullopt}, {"other", std::nullopt}};
  for (const auto& c : cases) {
    auto r = SharedType{c.in}.Validate();
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->Value, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().what(), "SharedType invalid enum");
    }
  }
}

TEST(Users, AccessTokenIsNameBasedOnUpdateTime) {
  // A fixed namespace of the bytes 0 to 15 makes the token below reproducible.
  std::array<std::uint8_t, 16> ns{};
  for (std::size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<std::uint8_t>(i);
  Users u;
  u.Base.Id = 42;
  // The name that gets hashed is "542": the 5 given here followed by the id 42. The seconds do not
  // enter it.
  u.Base.UpdateDate = UTCTime::from_unix(1700000000, 5);
  u.GenerateAccessToken(ns);
  EXPECT_EQ(u.Token, "7509d2d6-f0f3-567a-bc1b-4acc36be54e9");  // UUIDv5(ns, "5" + "42")
  std::string first = u.Token;
  // The second argument goes from 5 to 6, which changes the name to "642" and so the next token
  // generated.
  u.Base.UpdateDate = UTCTime::from_unix(1700000001, 6);
  EXPECT_EQ(u.Token, first);  // kept until a new token is made
  u.GenerateAccessToken(ns);
  EXPECT_NE(u.Token, first);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(u.Token.size(), 36u);
}

TEST(DatasetLock, InsertPassesTheLockToTheNewOwner) {
  ::tools::testing::PgDatabase pg;
  // conn is declared after pg and is therefore destroyed first, while the database object still
  // exists.
  auto conn = pg.connect();
  ASSERT_TRUE(conn->exec_script(
      ::tools::testing::test_ctx(),
      "CREATE TABLE dataset_lock (id bigserial PRIMARY KEY, owner_id bigint NOT NULL, dataset_id bigint NOT NULL,"
      " CONSTRAINT uk_dataset_lock_dataset UNIQUE (dataset_id))"));
  ASSERT_TRUE(InsertDatasetLock(::tools::testing::test_ctx(), *conn, {1, 10}));
  // Both inserts name dataset 10, which the unique constraint allows only once. The second must
  // still succeed, by moving the existing row from owner 1 to owner 2.
  ASSERT_TRUE(InsertDatasetLock(::tools::testing::test_ctx(), *conn, {2, 10}));
  auto rs = conn->query(::tools::testing::test_ctx(), "SELECT owner_id FROM dataset_lock WHERE dataset_id = 10");
  ASSERT_TRUE(rs);
  // A single row shows that the lock was replaced and not added a second time.
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(*rs->rows[0].get<int64_t>("owner_id"), 2);
}

TEST(Dataset, JsonAndColumnLookups) {
  Dataset d;
  d.Base.Id = 3;
  d.Name = "sales";
  d.State = DatasetState::Loaded;
  d.Metadata.Count = 12;
  d.Columns.push_back(NewColumn("a", "col_1", "a", "text", std::nullopt, ColumnType::Text, 0));
  // NewColumn leaves the id at 0, so ids are set by hand; otherwise both columns would share one
  // key in the lookup by id.
  d.Columns.back().Base.Id = 100;
  d.Columns.push_back(NewColumn("b", "col_2", "b", "date", std::nullopt, ColumnType::DateTime, 1));
  d.Columns.back().Base.Id = 101;
  nlohmann::ordered_json j = d;
  EXPECT_EQ(j["state"], 1);
  EXPECT_EQ(j["metadata"]["count"], 12);
  // The search text and the column index are kept out of the JSON altogether, whereas a missing
  // lock is written as null.
  EXPECT_FALSE(j.contains("search"));
  EXPECT_FALSE(j.contains("column_index"));
  EXPECT_TRUE(j["lock"].is_null());
  // The JSON goes through text, so the record is rebuilt from what a reader would receive and not
  // from the object in memory.
  Dataset back = nlohmann::json::parse(j.dump()).get<Dataset>();
  EXPECT_EQ(back.Name, "sales");
  EXPECT_EQ(back.Columns.at(1).Formatter, d.Columns.at(1).Formatter);
  auto cols = d.GetColumnListInfoType();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].Name, "col_2");
  EXPECT_EQ(cols[1].Type, ColumnType::DateTime);
  // The lookup goes by id and not by position: 101 is the id of the second column, b.
  EXPECT_EQ(d.GetColumnById().at(101)->Name, "b");
}

TEST(Dataset, JsonGoldenForms) {
  Dataset d;
  d.Base.Id = 7;
  d.Name = "sales";
  d.State = DatasetState::Error;
  d.DatasetType = std::string(dataset_type::kJoined);
  d.ErrorMessage = "boom";
  // The column index, owner id and search text get values although none of them may appear in the
  // output; owner stays null because no owner object is set.
  d.ColumnIndex = 9;
  d.OwnerId = 3;
  d.Search = "sales\x7f";
  d.DataAccessRestriction = std::string(data_access_restriction::kAllowAll);
  d.DatasetLock = DatasetLock{3, 7};
  DatasetJoin j;
  j.Id = 1;
  j.DatasetId = 7;
  j.Name = "4";
  j.JoinType = "left";
  j.Metadata.CurrentCollection = "collection_1";
  DatasetJoinColumn jc;
  jc.Id = 2;
  jc.DatasetJoinId = 1;
  jc.ColumnId = 11;
  // The column id and the whole column are filled in too, but the expected join column has only
  // id, dataset_join_id, name and type.
  jc.Column = NewColumn("x", "col_1", "x", "text", std::nullopt, ColumnType::Text, 0);
  jc.Name = "x";
  j.Columns.push_back(jc);
  d.Join.push_back(j);
  nlohmann::ordered_json jd = d;
  constexpr const char* kZero = "0001-01-01T00:00:00Z";
  // Literal braces are doubled because the text is a format string; {0} puts in the time that an
  // unset date is written as.
  EXPECT_EQ(jd.dump(),
            fmt::format(R"({{"id":7,"create_date":"{0}","update_date":"{0}","last_update_data":null,"name":"sales",)"
                        R"("comment":"","state":2,"type":"joined","error_message":"boom","join":[{{"id":1,)"
                        R"("dataset_id":7,"name":"4","scheme":null,"columns":[{{"id":2,"dataset_join_id":1,)"
                        R"("name":"x","type":null}}],"join_type":"left","join_table":null,"join_column":null,)"
                        R"("foreign_key":null,"metadata":{{"current_collection":"collection_1","join_table_path":"",)"
                        R"("join_column_path":"","foreign_key_path":""}}}}],"local_id":null,"local":null,)"
                        R"("fields":[],"datasource_id":null,"datasource":null,"columns":[],"owner":null,)"
                        R"("lock":{{"owner_id":3,"dataset_id":7}},"metadata":{{"count":0}},)"
                        R"("data_access_restriction":"allow-all","internal":false}})",
                        kZero));

  Column c = NewColumn("n", "col_2", "src", "number", 5, ColumnType::Number, 3);
  c.Base.Id = 12;
  nlohmann::ordered_json jcol = c;
  std::string keys;
  // Joining the keys into one string checks their order and their mixed letter case at once;
  // ordered_json keeps them in the order they were written.
  for (const auto& [k, v] : jcol.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "id,create_date,update_date,name,field_type,base_type,Path,SourcePath,HasIndex,Order,OwnerId,Owner,"
            "Formatter,calculate_id,calculate,");
  EXPECT_EQ(jcol["Path"], "col_2");
  EXPECT_EQ(jcol["OwnerId"], 5);
  EXPECT_EQ(jcol["base_type"], 1);

  DatasetLocal l;
  l.Base.Id = 4;
  l.PluginName = "p";
  // A negative total must come out as -1, so the member has to stay signed in the JSON.
  l.ProgressTotal = -1;
  nlohmann::ordered_json jl = l;
  EXPECT_EQ(jl.dump(),
            fmt::format(R"({{"id":4,"create_date":"{0}","update_date":"{0}","schedule_time":0,"cron_string":"",)"
                        R"("queue_uid":"","progress_total":-1,"progress_current":0,"progress_type":0,)"
                        R"("plugin_name":"p","collection_name":"","pending_collection_name":""}})",
                        kZero));
}

TEST(Dataset, Enumerations) {
  EXPECT_TRUE(IsDatasetType("local"));
  EXPECT_TRUE(IsDatasetType("joined"));
  // Type names are matched exactly, so a capital letter is enough to be refused.
  EXPECT_FALSE(IsDatasetType("Local"));
  EXPECT_FALSE(IsDatasetType("direct"));
  for (auto m : {"allow-all", "allow-select", "restrict-select", "restrict-all"})
    EXPECT_TRUE(IsDataAccessRestriction(m));
  EXPECT_FALSE(IsDataAccessRestriction("allow"));
  EXPECT_FALSE(IsDataAccessRestriction(""));
  // Types are compared as whole numbers, not as bit flags: 1 and 4 each have a key, but 5, which
  // combines them, has none.
  struct {
    std::int64_t type;
    std::optional<std::string_view> key;
  } keys[] = {{1, "notifications.dataset_updated"},
              {2, "notifications.dataset_updated"},
              {3, "notifications.dataset_updated"},
              {4, "notifications.dataset_loaded"},
              {8, "notifications.dataset_loaded"},
              {16, std::nullopt},
              {32, std::nullopt},
              {5, std::nullopt}};
  for (const auto& k : keys) EXPECT_EQ(LoadedEventRoutingKey(k.type), k.key) << k.type;
  // The state is written as its number, not as a name.
  nlohmann::ordered_json state = DatasetState::Loaded;
  EXPECT_EQ(state.dump(), "1");
}

TEST(Records, MemberListsDriveJson) {
  DataRestrictionRule r;
  r.Base.Id = 4;
  r.Name = "only mine";
  // In the JSON this list appears under filter_rule as a nested array, with the empty logical key
  // dropped.
  r.Filters.Items.push_back(dataset_filter("", 2, "eq", "x"));
  r.DataAccessRestriction = "allow-select";
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"id":4,"create_date":"0001-01-01T00:00:00Z","update_date":"0001-01-01T00:00:00Z","name":"only mine",)"
            R"("dataset_id":null,"filter_rule":[{"column_id":2,"action":"eq","value":"x"}],)"
            R"("data_access_restriction":"allow-select"})");
  DataRestrictionRule back = nlohmann::json::parse(j.dump()).get<DataRestrictionRule>();
  EXPECT_EQ(back.Filters, r.Filters);
  EXPECT_EQ(back.Base.Id, 4u);
  // The unset dataset id was written as null and must come back absent, not as 0.
  EXPECT_FALSE(back.DatasetId);
}

}  // namespace
}  // namespace manager::internal::models
