// Column format steps: 1.0.7.6 (date formats without separator elements), 1.1.2.5 (formats moved into
// the column row), 1.5.0.1 and 1.5.0.2 (formatter repairs).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/json_read.hpp"
#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

using ::tools::json::read_member;

namespace manager::internal::migrations::data {

namespace pf = ::tools::platform;
using detail::exec;
using detail::script;
using ::tools::platform::Result;
using ojson = nlohmann::ordered_json;

namespace {

// The column format settings as the steps of 1.0.7.6 read them; keys the record does not name are dropped.
struct DateElement {
  // Values kept per element; the seeded data uses types such as year, month and separator, and the
  // separator form has no suffix key at all.
  std::string type, value, suffix;
  bool disabled = false;
};
// The initial values stand in for keys a record leaves out, and write_settings then stores them
// explicitly. So {} comes back as a full object with empty texts, digit_capacity null and an empty
// date_format.
struct Settings {
  std::string prefix, suffix;
  // Held as JSON because a default-constructed value is already null, so an absent key and an
  // explicit null end up the same.
  nlohmann::json digit_capacity;  // number or null
  std::int64_t digits_separate_type = 0;
  bool separate_digits = false;
  std::int64_t text_view_type = 0;
  std::string bool_true_format, bool_false_format;
  std::vector<DateElement> date_format;
};

// Turns one stored value into Settings, with failures returned rather than thrown. A SQL NULL
// holds no Bytes and fails here, which stops the whole step, because its caller returns on the
// first row it cannot read.
Result<Settings> parse_settings(const ::tools::db::Value& v) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  if (b == nullptr) return pf::fail("ColumnFormatSettings.Scan(): unexpected data type");
  // Malformed text makes the parser throw; the catch below turns that, and other standard
  // exceptions from the reading, into a failed Result carrying the message.
  try {
    auto j = nlohmann::json::parse(b->data);
    if (!j.is_object())
      return pf::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into ColumnFormatSettings");
    Settings s;
    read_member(j, "prefix", s.prefix);
    read_member(j, "suffix", s.suffix);
    // Checked by hand because null is a permitted value: 3 and null pass, while 2.5 or "3" fail
    // the record.
    if (auto it = j.find("digit_capacity"); it != j.end()) {
      if (!it->is_null() && !it->is_number_integer())
        return pf::fail("json: cannot unmarshal digit_capacity into an integer");
      s.digit_capacity = *it;
    }
    read_member(j, "digits_separate_type", s.digits_separate_type);
    read_member(j, "separate_digits", s.separate_digits);
    read_member(j, "text_view_type", s.text_view_type);
    read_member(j, "bool_true_format", s.bool_true_format);
    read_member(j, "bool_false_format", s.bool_false_format);
    if (auto it = j.find("date_format"); it != j.end() && !it->is_null()) {
      for (const auto& e : *it) {
        DateElement d;
        read_member(e, "type", d.type);
        read_member(e, "value", d.value);
        read_member(e, "suffix", d.suffix);
        read_member(e, "disabled", d.disabled);
        s.date_format.push_back(std::move(d));
      }
    }
    return s;
  } catch (const std::exception& e) {
    return pf::fail(e.what());
  }
}

// with_suffix: the elements carry suffix (the converted form) or not (the separator form).
std::string write_settings(const Settings& s, bool with_suffix) {
  // The ordered variant keeps keys in the order of assignment, so the stored text has the same key
  // order for each row.
  ojson j = ojson::object();
  j["prefix"] = s.prefix;
  j["suffix"] = s.suffix;
  // The two JSON types differ in their object storage, so the value crosses over as text: 3
  // becomes "3" and back, null becomes "null".
  j["digit_capacity"] = ojson::parse(s.digit_capacity.dump());
  j["digits_separate_type"] = s.digits_separate_type;
  j["separate_digits"] = s.separate_digits;
  j["text_view_type"] = s.text_view_type;
  j["bool_true_format"] = s.bool_true_format;
  j["bool_false_format"] = s.bool_false_format;
  ojson list = ojson::array();
  for (const auto& d : s.date_format) {
    ojson e = ojson::object();
    e["type"] = d.type;
    e["value"] = d.value;
    e["disabled"] = d.disabled;
    // In the separator form the key is left out, not written empty, since there the separators
    // carry that text.
    if (with_suffix) e["suffix"] = d.suffix;
    list.push_back(std::move(e));
  }
  j["date_format"] = std::move(list);
  return j.dump();
}

// Separator elements become the suffix of the element before them.
std::vector<DateElement> drop_separators(const std::vector<DateElement>& in) {
  // For year, "-", month, "/", day the result is year with suffix "-", month with "/" and day with
  // an empty suffix. The separator's own disabled flag is not carried over.
  std::vector<DateElement> out;
  // True means the next separator is ignored. Starting this way keeps out.back() from being called
  // on an empty list, and setting it after the first separator means that year, "-", "/" gives
  // year the suffix "-" and drops "/".
  bool has_suffix = true;  // a leading separator has no element to go to
  for (const auto& e : in) {
    if (e.type == "separator") {
      if (!has_suffix) {
        out.back().suffix = e.value;
        has_suffix = true;
      }
      continue;
    }
    out.push_back(DateElement{e.type, e.value, "", e.disabled});
    has_suffix = false;
  }
  return out;
}

// Between two elements a separator carrying the suffix and the disabled flag of the one before it.
std::vector<DateElement> insert_separators(const std::vector<DateElement>& in) {
  // A list of n elements becomes 2n-1, as nothing follows the last one and its suffix is lost. An
  // empty suffix still yields a separator with an empty value, so drop_separators gets the same
  // elements back apart from that last suffix.
  std::vector<DateElement> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i > 0) out.push_back(DateElement{"separator", in[i - 1].suffix, "", in[i - 1].disabled});
    out.push_back(DateElement{in[i].type, in[i].value, "", in[i].disabled});
  }
  return out;
}

// Converts the table row by row in either direction. The result set is complete before the first
// update, and FOR UPDATE holds the rows until the transaction ends. One unreadable row ends the
// step with its error.
Status rewrite_formats(::migrations::Tx& tx, bool forward) {
  auto rs = tx.query("SELECT column_id, settings FROM column_format ORDER BY column_id FOR UPDATE");
  if (!rs) return std::unexpected(rs.error());
  for (const auto& row : rs->rows) {
    auto id = row.get<int64_t>("column_id");
    if (!id) return std::unexpected(id.error());
    const auto* v = row.find("settings");
    auto s = parse_settings(v ? *v : ::tools::db::Value());
    if (!s) return std::unexpected(s.error());
    // The list conversion and the suffix flag given to write_settings below must follow the same
    // direction; otherwise suffixes would be computed and then left out of the text.
    s->date_format = forward ? drop_separators(s->date_format) : insert_separators(s->date_format);
    KV_CHECK(exec(tx, "UPDATE column_format SET settings = ? WHERE column_id = ?",
                  {::tools::db::Value::bytes(write_settings(*s, forward)), *id}));
  }
  return {};
}

// The default formatter written where a column has none (1.1.2.5) and whose date component migration 1.5.0.2 restores.
const char* const kDefaultDateFormat = R"([{"type":"year","value":"xl","suffix":"-","disabled":false},)"
                                       R"({"type":"month","value":"m","suffix":"-","disabled":false},)"
                                       R"({"type":"day","value":"m","suffix":" ","disabled":false},)"
                                       R"({"type":"hour","value":"m","suffix":":","disabled":false},)"
                                       R"({"type":"minute","value":"m","suffix":":","disabled":false},)"
                                       R"({"type":"second","value":"m","suffix":"","disabled":false},)"
                                       R"({"type":"millisecond","value":"m","suffix":"","disabled":true}])";

// The first literal leaves its object open after "date_format":, so the list and the closing brace
// must follow directly to make valid JSON.
std::string default_formatter() {
  return std::string(R"({"prefix":"","suffix":"","digit_capacity":2,"digits_separate_type":0,"separate_digits":false,)"
                     R"("text_view_type":0,"bool_true_format":"true","bool_false_format":"false","date_format":)") +
         kDefaultDateFormat + "}";
}

// formatter read as UTF-8 JSON, one key set, stored again as the database's canonical JSON text.
constexpr const char* kFormatterJson = "convert_from(formatter, 'UTF8')::jsonb";

// Builds the update that replaces one top-level key. value_sql and where go into the statement as
// SQL text, so the value must come quoted and cast, and a condition with OR needs its own
// parentheses because it is joined by AND. jsonb_set adds the key where it is missing.
std::string set_key(const char* key, const char* value_sql, const std::string& where) {
  return std::string("UPDATE \"column\" SET formatter = convert_to(jsonb_set(") + kFormatterJson + ", '{" + key +
         "}', " + value_sql + ")::text, 'UTF8') WHERE formatter IS NOT NULL AND " + where;
}

}  // namespace

Status Migrate_1_0_7_6(::migrations::Tx& tx) { return rewrite_formats(tx, true); }
Status Downgrade_1_0_7_6(::migrations::Tx& tx) { return rewrite_formats(tx, false); }

// The settings are copied before the table that holds them is dropped.
Status Migrate_1_1_2_5(::migrations::Tx& tx) {
  KV_CHECK(exec(tx, "ALTER TABLE \"column\" ADD COLUMN formatter bytea"));
  KV_CHECK(exec(tx, "UPDATE \"column\" c SET formatter = f.settings FROM column_format f WHERE f.column_id = c.id"));
  // Catches both a column with no column_format row and one whose settings were NULL, so
  // afterwards no column is left without a formatter.
  KV_CHECK(exec(tx, "UPDATE \"column\" SET formatter = ? WHERE formatter IS NULL",
                {::tools::db::Value::bytes(default_formatter())}));
  return exec(tx, "DROP TABLE column_format");
}

Status Downgrade_1_1_2_5(::migrations::Tx& tx) {
  KV_CHECK(script(
      tx,
      "CREATE TABLE column_format (column_id bigint PRIMARY KEY, settings bytea,"
      " CONSTRAINT fk_column_format_column FOREIGN KEY (column_id) REFERENCES \"column\" (id) ON DELETE CASCADE);"
      "INSERT INTO column_format (column_id, settings) SELECT id, formatter FROM \"column\";"
      "ALTER TABLE \"column\" DROP COLUMN formatter"));
  return {};
}

// Only an empty list matches. Where the key is missing, -> gives SQL NULL, the comparison is not
// true and the row stays as it is.
Status Migrate_1_5_0_1(::migrations::Tx& tx) {
  return exec(tx,
              set_key("date_format", "'null'::jsonb", std::string(kFormatterJson) + " -> 'date_format' = '[]'::jsonb"));
}

// Fills in the texts for true and false where they are empty, then the date list. A missing text
// key gives NULL with ->> and is left alone, and a text such as "no" is kept.
Status Migrate_1_5_0_2(::migrations::Tx& tx) {
  KV_CHECK(exec(tx, set_key("bool_true_format", "'\"true\"'::jsonb",
                            std::string(kFormatterJson) + " ->> 'bool_true_format' = ''")));
  KV_CHECK(exec(tx, set_key("bool_false_format", "'\"false\"'::jsonb",
                            std::string(kFormatterJson) + " ->> 'bool_false_format' = ''")));
  // The list contains double quotes but no single ones, so it can be wrapped as an SQL literal
  // without escaping.
  std::string date = std::string("'") + kDefaultDateFormat + "'::jsonb";
  return exec(tx, set_key("date_format", date.c_str(),
                          "(" + std::string(kFormatterJson) + " -> 'date_format' IS NULL OR " + kFormatterJson +
                              " -> 'date_format' = 'null'::jsonb)"));
}

}  // namespace manager::internal::migrations::data
