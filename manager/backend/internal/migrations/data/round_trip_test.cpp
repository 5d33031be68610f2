// The data steps driven through the manager's migration list on a real database: rows seeded at old
// versions are converted on the way to 1.7.0.1, and every downgrade followed by a migration back up
// leaves the same data.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace manager::internal::migrations::data {
namespace {

// Wraps a stored text in the type DecryptFieldValue takes; the other members keep their defaults.
app_models::DatasourceField stored_field(std::string value) {
  app_models::DatasourceField f;
  f.Value = std::move(value);
  return f;
}

namespace pf = ::tools::platform;
namespace db = ::tools::db;
using nlohmann::json;

// The version at which snapshots are taken, since snapshot() queries tables and columns in the
// form they have there.
constexpr const char* kLatest = "1.7.0.1";

// Evaluates the expression once and prints its source text with the error. ASSERT_TRUE returns
// from the enclosing function, so the macro fits only functions returning void, such as seed() and
// the test bodies.
#define ASSERT_OK(expr)                                    \
  do {                                                     \
    auto s_ = (expr);                                      \
    ASSERT_TRUE(s_) << #expr << ": " << s_.error().what(); \
  } while (0)

// Counts from 0xA0 up to 0xB7. The 24 bytes make an AES-192 key, and the fixed content lets
// runners created later read what earlier ones encrypted.
std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> k(24);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// Gives each test a fresh fixture with its own database member, connection and encryption
// dependencies. A test moves the schema to a version, inserts rows with sql() in the form of that
// version, moves on and reads the result with rows() or snapshot().
class MigrationData : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    deps_ = field_encryption_deps(test_key());
    ASSERT_TRUE(check_field_encryption_deps(deps_));
  }

  // Builds a new runner for each call, with v as the version to stop at, so a test can pause
  // between steps and insert rows. The empty callback discards the runner's messages.
  Status migrate_to(const std::string& v) {
    auto r = manager::internal::migrations::new_runner(*conn_, v, deps_, [](const std::string&) {});
    if (!r) return std::unexpected(r.error());
    return (*r)->migrate(::tools::testing::test_ctx());
  }
  Status downgrade_to(const std::string& v) {
    auto r = manager::internal::migrations::new_runner(*conn_, v, deps_, [](const std::string&) {});
    if (!r) return std::unexpected(r.error());
    return (*r)->downgrade(::tools::testing::test_ctx());
  }
  // A failed assertion here leaves only this helper; the calling test is marked as failed but goes
  // on.
  void sql(const std::string& script) {
    ASSERT_TRUE(conn_->exec_script(::tools::testing::test_ctx(), script)) << script;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // query the caller gets an empty result, so tests check the size before they index.
  db::QueryResult rows(const std::string& q, const db::Params& p = {}) {
    auto r = conn_->query(::tools::testing::test_ctx(), q, p);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().what());
    return r ? *r : db::QueryResult{};
  }
  // Writes NULL as "<null>" so that comparisons can tell it from an empty text. A column missing
  // from the row reads the same way.
  std::string text(const db::Row& r, const char* col) {
    const db::Value* v = r.find(col);
    return v == nullptr || v->is_null() ? "<null>" : v->to_text();
  }
  // A failure is returned as text in angle brackets, which shows the reason in a snapshot
  // comparison instead of ending the test.
  std::string decrypt(const std::string& stored) {
    auto plain = deps_.service->DecryptFieldValue(stored_field(stored));
    return plain ? *plain : "<" + plain.error().what() + ">";
  }
  // Taken from the real migration list, so a newly added version joins the downgrade loop without
  // a change here.
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    for (const auto& m : manager::internal::migrations::all(deps_)) out.push_back(m.version);
    return out;
  }

  // The seeded data as it reads at 1.7.0.1: field values decrypted, formatters parsed.
  json snapshot() {
    // A section begins as null and becomes an array with its first push_back. A table without rows
    // thus leaves its key out, and two such snapshots still compare equal.
    json s;
    // Values are compared decrypted because encrypting the same text again gives a different
    // stored value after each downgrade and upgrade.
    for (const auto& r : rows("SELECT id, datasource_id, name, value FROM datasource_field ORDER BY id").rows)
      s["fields"].push_back({text(r, "id"), text(r, "name"), decrypt(*r.get<std::string>("value"))});
    for (const auto& r : rows("SELECT id, username, email FROM app_users ORDER BY id").rows)
      s["users"].push_back({text(r, "id"), text(r, "username"), text(r, "email")});
    for (const auto& r : rows("SELECT id, local_id, datasource_id, dataset_type FROM dataset ORDER BY id").rows)
      s["datasets"].push_back({text(r, "id"), text(r, "local_id"), text(r, "datasource_id"), text(r, "dataset_type")});
    // Ordered by the id of the join, although the entry shows only the dataset id.
    for (const auto& r :
         rows("SELECT dataset_id, current_collection, join_table_path FROM dataset_join ORDER BY id").rows)
      s["joins"].push_back({text(r, "dataset_id"), text(r, "current_collection"), text(r, "join_table_path")});
    // Parsed rather than compared as text, since passing through jsonb may change key order and
    // spacing without changing the content.
    for (const auto& r : rows("SELECT id, formatter FROM \"column\" ORDER BY id").rows)
      s["formatters"].push_back({text(r, "id"), json::parse(*r.get<std::string>("formatter"))});
    // The rule id comes first and sets the order, which shows which of several equal rows was
    // kept.
    for (const auto& r : rows("SELECT data_restriction_rule_id, group_id, dataset_id, data_access_restriction"
                              " FROM data_restriction_rule_group ORDER BY 1")
                             .rows)
      s["rule_groups"].push_back({text(r, "data_restriction_rule_id"), text(r, "group_id"), text(r, "dataset_id"),
                                  text(r, "data_access_restriction")});
    // Reads the view and its table together. The join is on dataset_id alone, so two schedules of
    // one dataset would appear as four entries; the seed has one per dataset.
    for (const auto& r : rows("SELECT v.dataset_id, v.scheduler_trigger, v.cron_trigger_cron_expression_with_tz_offset,"
                              " v.interval_trigger_ns, v.saved_timezone_offset_minutes, u.enabled,"
                              " u.timezone_offset_minutes FROM view_dataset_update_schedule v"
                              " JOIN dataset_update_schedule u ON u.dataset_id = v.dataset_id ORDER BY v.dataset_id")
                             .rows)
      s["schedules"].push_back({text(r, "dataset_id"), text(r, "scheduler_trigger"),
                                text(r, "cron_trigger_cron_expression_with_tz_offset"), text(r, "interval_trigger_ns"),
                                text(r, "saved_timezone_offset_minutes"), text(r, "enabled"),
                                text(r, "timezone_offset_minutes")});
    return s;
  }

  // Rows at the versions their data steps start from.
  void seed() {
    ASSERT_OK(migrate_to("1.0.4.5"));
    // The users cover a shared e-mail address (1, 2 and 3), empty addresses (4 and 5) and a
    // repeated name (1 and 6). Two fields share the value 's3cret' to show that equal texts are
    // stored differently, and one is empty. The joined dataset has neither join type nor data
    // source.
    sql("INSERT INTO app_users (id, username, email) VALUES (1, 'ann', 'a@x'), (2, 'bob', 'a@x'), (3, 'cid', 'a@x'),"
        " (4, 'dan', ''), (5, 'eve', ''), (6, 'ann', 'e@x');"
        "INSERT INTO plugin (path) VALUES ('postgres-source');"
        "INSERT INTO datasource (id, name, plugin_name, owner_id) VALUES (1, 'pg', 'postgres-source', 1);"
        "INSERT INTO datasource_field (id, datasource_id, name, value) VALUES (1, 1, 'host', '127.0.0.1'),"
        " (2, 1, 'password', 's3cret'), (3, 1, 'login', 's3cret'), (4, 1, 'empty', '');"
        "INSERT INTO dataset_local (id, datasource_id, plugin_name) VALUES (1, 1, 'postgres-source');"
        "INSERT INTO dataset (id, name, local_id) VALUES (1, 'local one', 1), (2, 'joined one', NULL);"
        "INSERT INTO dataset_join (id, dataset_id, join_type, current_collection, join_table_path)"
        " VALUES (1, 2, NULL, 'collection_1', 'a.b')");
    ASSERT_OK(migrate_to("1.0.7.2"));
    // Column 1 has an unknown key and a disabled month followed by an enabled separator, column 2
    // has no date format, and column 3 has no settings row. Rules 1 and 2 give the group the same
    // restriction on the same dataset, so their relation rows will merge.
    sql(R"(INSERT INTO "column" (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');
INSERT INTO column_format (column_id, settings) VALUES
 (1, convert_to('{"prefix":"$","digit_capacity":3,"extra":1,"date_format":[{"type":"year","value":"xl","disabled":false},{"type":"separator","value":"-","disabled":false},{"type":"month","value":"m","disabled":true},{"type":"separator","value":"/","disabled":false},{"type":"day","value":"m","disabled":false}]}', 'UTF8')),
 (2, convert_to('{"bool_true_format":"","bool_false_format":"no"}', 'UTF8'));
INSERT INTO "group" (id, name) VALUES (1, 'g');
INSERT INTO data_restriction_rule (id, name, dataset_id, data_access_restriction) VALUES
 (1, 'r1', 1, 'allow-select'), (2, 'r2', 1, 'allow-select'), (3, 'r3', 1, 'restrict-select');
INSERT INTO data_restriction_rule_group (data_restriction_rule_id, group_id) VALUES (1, 1), (2, 1), (3, 1))");
    // Schedules enter at this version, before the later steps that change their tables.
    ASSERT_OK(migrate_to("1.0.13.5"));
    // One cron schedule with an offset of 180 minutes and one interval of 60000000000 ns, which is
    // one minute.
    sql("INSERT INTO dataset_update_schedule (job_id, dataset_id, scheduler_trigger,"
        " cron_trigger_cron_expression_with_tz_offset, interval_trigger_ns, saved_timezone_offset_minutes) VALUES"
        " ('j1', 1, 'cron', '0 5 * * 1', NULL, 180), ('j2', 2, 'interval', NULL, 60000000000, 0)");
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so it is destroyed first and the connection closes before the database
  // object goes.
  std::unique_ptr<db::postgres::PgConn> conn_;
  FieldEncryptionDeps deps_;
};

// Follows the seeded rows to the latest version, checks each kind of data there, then returns to
// every earlier version in turn and back up, comparing with the first snapshot.
TEST_F(MigrationData, SeededRowsAreConvertedAndSurviveEveryDowngrade) {
  seed();
  ASSERT_OK(migrate_to(kLatest));
  json at_latest = snapshot();

  // Field values: stored only encrypted, each with its own nonce.
  auto fields = rows("SELECT id, value FROM datasource_field ORDER BY id");
  // The rows are read by index below, so a wrong count must stop the test here.
  ASSERT_EQ(fields.size(), 4u);
  // Rows 1 and 2 are the password and login fields, both seeded with 's3cret'.
  std::string password = *fields.rows[1].get<std::string>("value");
  std::string login = *fields.rows[2].get<std::string>("value");
  EXPECT_NE(password, "s3cret");
  EXPECT_NE(password, login);
  // GCM adds a 12-byte nonce and a 16-byte tag, 28 bytes in all, and Base64 writes 4 characters
  // for every 3 bytes or part of them. For 6 bytes of text that is 34 bytes, 12 groups and 48
  // characters.
  EXPECT_EQ(password.size(), 4 * ((6 + 28 + 2) / 3));
  // Nonce and tag alone are 28 bytes, which makes 10 groups and 40 characters; an empty value is
  // encrypted too, not skipped.
  EXPECT_EQ(fields.rows[3].get<std::string>("value")->size(), 40u);  // the empty value
  EXPECT_EQ(
      at_latest["fields"],
      json::parse(R"([["1","host","127.0.0.1"],["2","password","s3cret"],["3","login","s3cret"],["4","empty",""]])"));

  // The first holder of a name or address keeps it and later ones get their id and "_duplicate"
  // added. Empty addresses become NULL and are not treated as duplicates of each other.
  EXPECT_EQ(at_latest["users"],
            json::parse(R"([["1","ann","a@x"],["2","bob","a@x_2_duplicate"],["3","cid","a@x_3_duplicate"],)"
                        R"(["4","dan","<null>"],["5","eve","<null>"],["6","ann_6_duplicate","e@x"]])"));
  // Dataset 1 took its data source from its local row; dataset 2 has a join row and no source.
  EXPECT_EQ(at_latest["datasets"], json::parse(R"([["1","1","1","local"],["2","<null>","<null>","joined"]])"));
  EXPECT_EQ(at_latest["joins"], json::parse(R"([["2","collection_1",""]])"));
  // The row of rule 1 equalled that of rule 2 and was removed, as the higher rule id wins; rule 3
  // differs in its restriction.
  EXPECT_EQ(at_latest["rule_groups"], json::parse(R"([["2","1","1","allow-select"],["3","1","1","restrict-select"]])"));
  // The upgrade leaves both schedules enabled, with the saved offset repeated as
  // timezone_offset_minutes.
  EXPECT_EQ(at_latest["schedules"], json::parse(R"([["1","cron","0 5 * * 1","<null>","180","true","180"],)"
                                                R"(["2","interval","<null>","60000000000","0","true","0"]])"));

  // Each entry is a pair of column id and formatter, so f[0][1] is the formatter of column 1.
  const json& f = at_latest["formatters"];
  ASSERT_EQ(f.size(), 3u);
  // Separators became the suffix of the element before them; unknown keys were dropped.
  EXPECT_EQ(f[0][1], json::parse(R"({"prefix":"$","suffix":"","digit_capacity":3,"digits_separate_type":0,)"
                                 R"("separate_digits":false,"text_view_type":0,"bool_true_format":"true",)"
                                 R"("bool_false_format":"false","date_format":[)"
                                 R"({"type":"year","value":"xl","disabled":false,"suffix":"-"},)"
                                 R"({"type":"month","value":"m","disabled":true,"suffix":"/"},)"
                                 R"({"type":"day","value":"m","disabled":false,"suffix":""}]})"))
      << f[0][1].dump();
  // No date format: an empty list at 1.0.7.6, null at 1.5.0.1, the default list at 1.5.0.2.
  EXPECT_EQ(f[1][1]["bool_true_format"], "true");
  // A text that is not empty is kept, while the empty one for true was replaced.
  EXPECT_EQ(f[1][1]["bool_false_format"], "no");
  // Checked before element 6, the last one, is read.
  ASSERT_EQ(f[1][1]["date_format"].size(), 7u);
  EXPECT_EQ(f[1][1]["date_format"][6],
            json::parse(R"({"type":"millisecond","value":"m","suffix":"","disabled":true})"));
  // A column without a format got the default formatter.
  EXPECT_EQ(f[2][1]["digit_capacity"], 2);
  EXPECT_EQ(f[2][1]["date_format"], f[1][1]["date_format"]);

  // Every other version: down, up again, the same data, as far as its tables exist at that version
  // (a downgrade below the version that created a table or column drops what it held).
  auto v = [](const char* t) { return *::migrations::Version::parse(t); };
  struct Section {
    const char* key;
    ::migrations::Version since;
  } const sections[] = {{"fields", v("1.0.0.0")},    {"users", v("1.0.0.0")},       {"datasets", v("1.0.0.0")},
                        {"joins", v("1.0.0.0")},     {"rule_groups", v("1.0.5.1")}, {"formatters", v("1.0.7.2")},
                        {"schedules", v("1.0.13.2")}};
  std::vector<std::string> all = versions();
  // Goes backwards from the version before the last. Each round starts at the latest version
  // again, so the undo of a late step runs many times and that of the first ones only near the
  // end.
  for (auto it = all.rbegin() + 1; it != all.rend(); ++it) {
    SCOPED_TRACE(*it);
    ::migrations::Version target = v(it->c_str());
    ASSERT_OK(downgrade_to(*it));
    if (*it == "1.0.7.2") {
      // Just below the encryption the values are in clear again.
      auto clear = rows("SELECT value FROM datasource_field ORDER BY id");
      ASSERT_EQ(clear.size(), 4u);
      EXPECT_EQ(*clear.rows[1].get<std::string>("value"), "s3cret");
      auto formats = rows("SELECT convert_from(settings, 'UTF8') AS s FROM column_format WHERE column_id = 1");
      ASSERT_EQ(formats.size(), 1u);
      // The second separator comes back disabled although it was seeded enabled: the undo gives it
      // the flag of the month before it. Going up again drops that flag, so the later snapshot is
      // not affected.
      EXPECT_EQ(
          json::parse(*formats.rows[0].get<std::string>("s"))["date_format"],
          json::parse(
              R"([{"type":"year","value":"xl","disabled":false},{"type":"separator","value":"-","disabled":false},)"
              R"({"type":"month","value":"m","disabled":true},{"type":"separator","value":"/","disabled":true},)"
              R"({"type":"day","value":"m","disabled":false}])"));
    }
    // Returns to the common starting point of the next round, and to the schema that snapshot()
    // needs.
    ASSERT_OK(migrate_to(kLatest));
    json now = snapshot();
    for (const auto& sec : sections) {
      if (target >= sec.since) {
        // Stops at the first difference, since later rounds would carry the same damage along; the
        // trace names the version.
        ASSERT_EQ(now[sec.key], at_latest[sec.key]) << sec.key;
      }
    }
  }
}

// Checks that a failed undo of the encryption changes no row, and that unusable dependencies are
// reported with their own messages.
TEST_F(MigrationData, FieldEncryptionFailureKeepsEveryValue) {
  // No fields: nothing to do.
  ASSERT_OK(migrate_to("1.0.7.3"));
  // Goes back below the encryption so that the next rows can be inserted in clear and encrypted by
  // the second upgrade.
  ASSERT_OK(downgrade_to("1.0.7.2"));
  sql("INSERT INTO plugin (path) VALUES ('p'); INSERT INTO datasource (id, name, plugin_name) VALUES (1, 'd', 'p');"
      "INSERT INTO datasource_field (id, datasource_id, name, value) VALUES (1, 1, 'a', 'x'), (2, 1, 'b', 'y')");
  ASSERT_OK(migrate_to("1.0.7.3"));
  // Holds the encrypted texts, which the failed attempts below must leave exactly as they are.
  auto before = rows("SELECT id, value FROM datasource_field ORDER BY id");

  // Another key cannot open the values: the undo fails and leaves every row as it was.
  FieldEncryptionDeps other = field_encryption_deps(std::vector<std::uint8_t>(24, 7));
  // Built by hand because downgrade_to() would use the fixture's own key.
  auto r = manager::internal::migrations::new_runner(*conn_, "1.0.7.2", other, [](const std::string&) {});
  ASSERT_TRUE(r);
  Status s = (*r)->downgrade(::tools::testing::test_ctx());
  ASSERT_FALSE(s);
  // The message carries the wraps of the repository, the service and the cipher in that order, so
  // this fixes the whole chain from the walk inwards.
  EXPECT_NE(s.error().what().find("datasource_repo repo IterateFields callback failed: datasource_service "
                                  "datasourceService DecryptFieldValue Decrypt failed: encryption gcmEncryptionService "
                                  "Decrypt Open failed"),
            std::string::npos)
      << s.error().what();
  auto after = rows("SELECT id, value FROM datasource_field ORDER BY id");
  ASSERT_EQ(after.size(), before.size());
  // Compares the stored values without decrypting them: even encrypting the same text anew would
  // show as a difference.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after.rows[i].values(), before.rows[i].values());

  // A value that is not Base64 fails with the decoding step.
  sql("UPDATE datasource_field SET value = 'not base64!' WHERE id = 2");
  // Run with the right key, so the failure comes from the damaged row and not from the cipher.
  s = downgrade_to("1.0.7.2");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("DecryptFieldValue DecodeString failed"), std::string::npos) << s.error().what();
  // Row 1 could be decrypted, but must still hold its encrypted text after the failure in row 2.
  EXPECT_EQ(*rows("SELECT value FROM datasource_field WHERE id = 1").rows[0].get<std::string>("value"),
            *before.rows[0].get<std::string>("value"));

  // A key of a wrong length is refused before anything runs.
  FieldEncryptionDeps bad = field_encryption_deps(std::vector<std::uint8_t>(20, 1));
  // AES keys have 16, 24 or 32 bytes, so 20 is refused while the dependencies are built, and this
  // check reports it.
  Status c = check_field_encryption_deps(bad);
  ASSERT_FALSE(c);
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(c.error().what().rfind("the key argument should be the AES key", 0), 0u);
  EXPECT_EQ(check_field_encryption_deps(FieldEncryptionDeps{}).error().what(), "is nil!");
}

// Tries three kinds of settings on one database: NULL, broken JSON and an empty object. A failed
// step leaves the version where it was, so the same upgrade can be tried again after each change.
TEST_F(MigrationData, DateFormatRewriteRejectsUnreadableSettings) {
  ASSERT_OK(migrate_to("1.0.7.5"));
  sql(R"(INSERT INTO "column" (id, name) VALUES (1, 'a'), (2, 'b');
INSERT INTO column_format (column_id, settings) VALUES (1, NULL))");
  // NULL is not the same as an empty object: it reaches parse_settings without bytes and is
  // rejected.
  Status s = migrate_to("1.0.7.6");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("ColumnFormatSettings.Scan(): unexpected data type"), std::string::npos)
      << s.error().what();
  // The text ends after the colon, which is valid UTF-8 but incomplete JSON.
  sql("UPDATE column_format SET settings = convert_to('{\"prefix\":', 'UTF8') WHERE column_id = 1");
  s = migrate_to("1.0.7.6");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("parse error"), std::string::npos) << s.error().what();
  // An empty object is accepted, as each key has an initial value.
  sql("UPDATE column_format SET settings = convert_to('{}', 'UTF8') WHERE column_id = 1");
  ASSERT_OK(migrate_to("1.0.7.6"));
  auto r = rows("SELECT convert_from(settings, 'UTF8') AS s FROM column_format");
  // A missing date_format is written out as an empty list, not as null.
  EXPECT_EQ(json::parse(*r.rows[0].get<std::string>("s"))["date_format"], json::array());
}

// User 2 would be renamed to 'x@y_2_duplicate', which user 3 already holds, so making the
// addresses distinct does not succeed.
TEST_F(MigrationData, DuplicateUsersThatStillCollideFailTheStep) {
  ASSERT_OK(migrate_to("1.0.13.5"));
  sql("INSERT INTO app_users (id, username, email) VALUES (1, 'a', 'x@y'), (2, 'b', 'x@y'), (3, 'c', "
      "'x@y_2_duplicate')");
  Status s = migrate_to("1.0.13.6");
  ASSERT_FALSE(s);
  auto r = rows("SELECT email FROM app_users ORDER BY id");
  ASSERT_EQ(r.size(), 3u);
  // The address is unchanged, so no partial renaming stays behind after the failure.
  EXPECT_EQ(*r.rows[1].get<std::string>("email"), "x@y");
}

// Puts a cron and an interval schedule on the same dataset, which the newer tables can hold side
// by side, and then goes back to the form with one row per dataset.
TEST_F(MigrationData, SchedulesSplitAndTheirUndoKeepsOnePerDataset) {
  ASSERT_OK(migrate_to("1.0.14.8"));
  sql("INSERT INTO dataset (id, name) VALUES (1, 'd');"
      "INSERT INTO dataset_update_schedule (id, job_id, dataset_id, scheduler_trigger,"
      " cron_trigger_cron_expression_with_tz_offset, interval_trigger_ns, saved_timezone_offset_minutes) VALUES"
      " (1, 'j1', 1, 'cron', '0 5 * * 1', NULL, 60), (2, 'j2', 1, 'interval', NULL, 1000, 60)");
  ASSERT_OK(migrate_to("1.1.0.1"));
  // Both schedules keep their offset of 60 under the new column name and are enabled.
  EXPECT_EQ(rows("SELECT id FROM dataset_update_schedule WHERE dataset_id = 1 AND timezone_offset_minutes = 60"
                 " AND enabled")
                .size(),
            2u);
  EXPECT_EQ(rows("SELECT * FROM dataset_update_schedule_schedules").size(), 2u);
  EXPECT_EQ(rows("SELECT * FROM view_dataset_update_schedule").size(), 2u);

  // Going back forces a choice between the two schedules; the row with id 1, the cron one, stays.
  ASSERT_OK(downgrade_to("1.0.14.8"));
  auto r = rows("SELECT id, dataset_id, job_id, scheduled_update_category FROM dataset_update_schedule");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text(r.rows[0], "id"), "1");
  // The job id is written anew by the undo; the seeded 'j1' is not recovered.
  EXPECT_EQ(text(r.rows[0], "job_id"), "dataset-update-1");
  EXPECT_EQ(text(r.rows[0], "scheduled_update_category"), "2");  // "\d+ \d+ \* \* \d+"
}

TEST_F(MigrationData, ModuleStepsSkipOnDevelopmentBranchDatabases) {
  ASSERT_OK(migrate_to("1.1.2.5"));
  // One row in each of the three tables that refer to the module, so each conversion can be seen.
  sql("INSERT INTO module (id, name) VALUES (1, 'dashboard'); INSERT INTO role (id, name) VALUES (1, 'r');"
      "INSERT INTO role_module_access (module_id, role_id) VALUES (1, 1);"
      "INSERT INTO role_module_right (role_id, module_id, right_code) VALUES (1, 1, 4);"
      "INSERT INTO shared (id, hash, module_id) VALUES (1, 'h', 1)");
  // A plain database: the module names replace the references.
  ASSERT_OK(migrate_to("1.1.2.7"));
  // rows.at(0) throws when a table is empty, where plain indexing would be undefined.
  for (const char* t : {"role_module_access", "role_module_right", "shared"})
    EXPECT_EQ(text(rows(std::string("SELECT module_name FROM ") + t).rows.at(0), "module_name"), "dashboard") << t;
  // to_regclass gives NULL for a table that does not exist, so true means it was dropped.
  EXPECT_EQ(rows("SELECT to_regclass('module') IS NULL AS gone, to_regclass('service') IS NULL AS s").rows[0].values(),
            (std::vector<db::Value>{true, true}));

  // A database that ran the development-branch versions keeps its tables.
  ASSERT_OK(downgrade_to("1.1.2.5"));
  // The entries are added after the downgrade has created both tables again, so the steps have
  // something they could wrongly drop.
  sql("INSERT INTO migrations (id, rank, type, version, description, state) VALUES"
      " (1, 900, 'versioned', '1.1.2.3', 'dev one', 'success'), (2, 901, 'versioned', '1.1.2.4', 'dev two', "
      "'success')");
  ASSERT_OK(migrate_to("1.1.2.7"));
  auto dev = rows("SELECT version, description, state FROM migrations WHERE version IN ('1.1.2.3', '1.1.2.4')");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(text(dev.rows[0], "description"), "dev one (dev branch only)");
  EXPECT_EQ(text(dev.rows[0], "state"), "skipped");
  // Both tables are still there, which shows that the skipped steps ran no schema change.
  EXPECT_EQ(rows("SELECT to_regclass('module') IS NULL AS gone, to_regclass('service') IS NULL AS s").rows[0].values(),
            (std::vector<db::Value>{false, false}));
}

// The schema steps of the two module migrations report their own failures.
TEST_F(MigrationData, ModuleStepFailuresCarryTheirWraps) {
  ASSERT_OK(migrate_to("1.1.2.5"));
  // With logging gone, the three tables are converted first and the step then fails at its DROP
  // TABLE logging.
  sql("DROP TABLE logging");
  auto six = migrate_to("1.1.2.6");
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().what().find("migrationVersion_1_1_2_6 Migrate Exec failed: "), std::string::npos)
      << six.error().what();
  // A table with just an id is enough, because the step drops it and creates its own. That the
  // second try succeeds also shows the first was rolled back; otherwise module_name would already
  // exist.
  sql("CREATE TABLE logging (id bigserial PRIMARY KEY)");
  ASSERT_OK(migrate_to("1.1.2.6"));
  // The step drops service without IF EXISTS, so removing it beforehand provokes the failure.
  sql("DROP TABLE service");
  auto seven = migrate_to("1.1.2.7");
  ASSERT_FALSE(seven);
  EXPECT_NE(seven.error().what().find("migrationVersion_1_1_2_7 Migrate failed: "), std::string::npos)
      << seven.error().what();
}

}  // namespace
}  // namespace manager::internal::migrations::data
