// Binding, trimming, the rule vocabulary and the error answers of the REST helper.
#include "common/backend/tools/rest-service/rest_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"

namespace tools::rest_service {
namespace {

namespace se = ::tools::server_errors;
using ::tools::http::Context;
using ::tools::http::Request;
using ::tools::http::Response;

// The element record inside Login's list. An element that gives just a name passes, because qty
// starts at 0 and its rule accepts 0. The name is trimmed before the rules run, so a name of
// blanks counts as missing.
struct Item {
  std::string name;
  int qty = 0;
  static auto fields() {
    return std::make_tuple(field("Name", &Item::name, {.json = "name", .binding = "required,max=5", .mod = "trim"}),
                           field("Qty", &Item::qty, {.json = "qty", .binding = "gte=0"}));
  }
};

// The order of the username rules decides which failure is reported: three blanks are trimmed to
// nothing and fail required, "a" fails min=2, and "a b" is long enough and so gets as far as
// username-custom.
struct Login {
  std::string username;
  std::string password;
  std::optional<std::string> email;
  // The dive rule applies Item's own rules to the elements, and omitempty lets a request without
  // the list pass.
  std::vector<Item> items;
  static auto fields() {
    return std::make_tuple(
        field("Username", &Login::username,
              {.json = "username", .form = "username", .binding = "required,min=2,username-custom", .mod = "trim"}),
        field("Password", &Login::password,
              {.json = "password", .form = "password", .binding = "omitempty,password-custom"}),
        field("Email", &Login::email, {.json = "email", .binding = "omitempty,email"}),
        field("Items", &Login::items, {.json = "items", .binding = "omitempty,dive"}));
  }
};

// One field per rule of the vocabulary.
struct Rules {
  // The defaults below satisfy their rules except for req and opt, which the test fills in before
  // each case. Several sit right on the edge: gte is 5 for gte=5, min_num is 10 for min=10, and
  // min_text has two characters for min=2. A new field needs a passing default too, or every case
  // reports it.
  std::string req;
  int gt = 1;
  int gte = 5;
  // The parameter 1.5 is compared as a fraction: 1.5 passes and 1.6 fails. Cut to a whole number,
  // the limit would refuse 1.5.
  double lte = 0;
  std::string min_text = "xx";
  std::string max_text;
  std::vector<int> len_list = {1, 2};
  int min_num = 10;
  // Quotes in the rule join words into one choice, so the accepted values are a, b and "c d".
  std::string oneof = "a";
  std::string mail;
  // Rules before dive concern the list, those after it the elements. An empty list passes through
  // omitempty, but a list holding one empty text fails required at tags.0.
  std::vector<std::string> tags;
  // This field and interval have no rules of their own; they are the siblings that the rule on
  // every reads. Interval starts at 1, so switching enabled on meets just half of the condition.
  bool enabled = false;
  int interval = 1;
  std::string every;
  std::string link;
  // Layouts are written as a sample moment: 2006-01-02 is year, month, day and 15:04 is hour,
  // minute. The calendar counts as well as the form: 2024-02-29 passes in a leap year, 2024-02-30
  // is no day, and 2024-2-09 lacks a digit of the month.
  std::string date;
  std::string time;
  std::string user;
  std::string pass;
  // For an optional field, required asks whether a value is present, not whether it differs from
  // zero: 0 passes and an empty optional fails.
  std::optional<int> opt;
  // On text, gt compares the length, and strictly: "abc" has 3 characters and passes gt=2, "ab"
  // has 2 and fails.
  std::string gt_text = "abc";
  static auto fields() {
    // Rules refer to sibling fields by the first argument of field, as in "Enabled", while
    // findings are reported under the JSON name, as in "min_text". Renaming the first argument
    // therefore also means changing the rules that mention it.
    return std::make_tuple(
        field("Req", &Rules::req, {.json = "req", .binding = "required"}),
        field("Gt", &Rules::gt, {.json = "gt", .binding = "gt=0"}),
        field("Gte", &Rules::gte, {.json = "gte", .binding = "gte=5"}),
        field("Lte", &Rules::lte, {.json = "lte", .binding = "lte=1.5"}),
        field("MinText", &Rules::min_text, {.json = "min_text", .binding = "min=2"}),
        field("MaxText", &Rules::max_text, {.json = "max_text", .binding = "max=3"}),
        field("LenList", &Rules::len_list, {.json = "len_list", .binding = "len=2"}),
        field("MinNum", &Rules::min_num, {.json = "min_num", .binding = "min=10,max=20"}),
        field("Oneof", &Rules::oneof, {.json = "oneof", .binding = "oneof=a b 'c d'"}),
        field("Mail", &Rules::mail, {.json = "mail", .binding = "omitempty,email"}),
        field("Tags", &Rules::tags, {.json = "tags", .binding = "omitempty,dive,required,max=2"}),
        field("Enabled", &Rules::enabled, {.json = "enabled"}),
        field("Interval", &Rules::interval, {.json = "interval"}),
        field("Every", &Rules::every, {.json = "every", .binding = "required_if=Enabled true Interval 0"}),
        field("Link", &Rules::link, {.json = "link", .binding = "omitempty,url"}),
        field("Date", &Rules::date, {.json = "date", .binding = "omitempty,datetime=2006-01-02"}),
        field("Time", &Rules::time, {.json = "time", .binding = "omitempty,datetime=15:04"}),
        field("User", &Rules::user, {.json = "user", .binding = "omitempty,username-custom"}),
        field("Pass", &Rules::pass, {.json = "pass", .binding = "omitempty,password-custom"}),
        field("Opt", &Rules::opt, {.json = "opt", .binding = "required"}),
        field("GtText", &Rules::gt_text, {.json = "gt_text", .binding = "gt=2"}));
  }
};

// Share settings and an image name, as the dashboard's requests carry them.
struct Share {
  // Decides which of the fields below must be present and which must be absent. The default
  // matches neither "password" nor "timeLimit", so a record left as it is has to carry no password
  // and no time limit.
  std::string shared_type = "unlimited";
  // No value and empty text are different here. Under the password type, a missing value fails the
  // sibling rule, while "" counts as present, isn't skipped by omitempty and then fails min=6.
  std::optional<std::string> password;
  std::optional<int> time_limit_number;
  // Plain text has no absent state, so empty text counts as absent for the sibling rule.
  std::string time_limit_type;
  // Empty text and text of blanks both fail the rule. Unicode blanks such as U+00A0 and U+3000
  // count as blanks, and one letter among them is enough to pass.
  std::string name = "Map";
  static auto fields() {
    return std::make_tuple(
        field("SharedType", &Share::shared_type, {.json = "shared_type"}),
        field("Password", &Share::password,
              {.json = "password", .binding = "excluded_unless-custom=SharedType password,omitempty,min=6"}),
        field("TimeLimitNumber", &Share::time_limit_number,
              {.json = "time_limit_number", .binding = "excluded_unless-custom=SharedType timeLimit,omitempty,gt=0"}),
        field("TimeLimitType", &Share::time_limit_type,
              {.json = "time_limit_type",
               .binding = "excluded_unless-custom=SharedType timeLimit,omitempty,oneof=minutes hours days"}),
        field("Name", &Share::name, {.json = "name", .binding = "not_only_spaces-custom,max=250"}));
  }
};
// Rule parameters a record's author got wrong.
struct BadParam {
  // A default record is enough to reach the faults, since the parameters are wrong whatever the
  // values are: one has a field name but no value to compare with, the other names a field that
  // the record doesn't have.
  std::string kind;
  std::string value;
  std::string other;
  static auto fields() {
    return std::make_tuple(
        field("Kind", &BadParam::kind, {.json = "kind"}),
        field("Value", &BadParam::value, {.json = "value", .binding = "excluded_unless-custom=Kind"}),
        field("Other", &BadParam::other, {.json = "other", .binding = "excluded_unless-custom=Nope x"}));
  }
};

// A request, its response and a context over both, with no server behind them. The context is
// declared last, so it is destroyed before the request and response it was built from.
struct Fixture {
  Request req;
  Response res;
  std::unique_ptr<Context> c;
  // The query is given in its raw, percent-encoded form, so tests that use it go through query
  // parsing as well. The context is created after the request has been filled in.
  explicit Fixture(std::string body = {}, std::string content_type = "application/json", std::string query = {}) {
    req.method = "POST";
    req.path = "/x";
    req.body = std::move(body);
    req.raw_query = std::move(query);
    req.headers.set("Content-Type", std::move(content_type));
    c = std::make_unique<Context>(req, res, platform::Ctx());
  }
  // Parsing throws on a body that isn't JSON, so a test that reads an answer nobody wrote fails
  // here.
  nlohmann::json answer() const { return nlohmann::json::parse(res.body); }
};

// An error without a ServiceError comes back as text holding its message, so a failed comparison
// shows what went wrong instead of a bare mismatch.
nlohmann::json errors_of(const platform::Status& st) {
  if (st) return nullptr;
  const auto* e = st.error().find<se::ServiceError>();
  if (!e) return "no ServiceError: " + st.error().what();
  return e->Errors;
}

// A validation error carrying one field finding, as the role requests produce for a repeated module.
static se::ServiceError DuplicatedField() {
  se::ServiceError e(se::kValidationError, "Validation request error", "validation error", 400);
  // The first value, the namespace, doesn't reach the answer; the other two become "key" and
  // "condition". The finding is stored twice because error_answer prints Errors, while
  // ValidationErrors is what marks an error with field findings.
  se::ValidationErrorField f{"duplicated", "module_rights.module_name manager", ""};
  e.Errors = nlohmann::json{{"duplicated", f}};
  e.ValidationErrors["duplicated"] = f;
  return e;
}

// Each case starts from a passing record and changes what one rule looks at. The whole set of
// findings is compared, so a second, unexpected finding fails the case as well.
TEST(RestService, EveryRuleFailsAndPassesAsItShould) {
  auto rest = NewRestService();
  struct Case {
    std::string name;
    std::function<void(Rules&)> change;
    nlohmann::json want;  // the one failure expected, or null when the record passes
  };
  // Builds the same shape that the service puts in Errors: the path, then the rule's name and its
  // parameter exactly as the record spells it.
  auto fail_of = [](std::string path, std::string key, std::string cond = "") {
    return nlohmann::json{{path, {{"key", key}, {"condition", cond}}}};
  };
  // Limits are tried on both sides where that matters. The Cyrillic texts show that length is
  // counted in characters: "я" takes two bytes in UTF-8 yet fails min=2, and "ёжи" takes six bytes
  // yet passes max=3, while "ёжик" with four characters fails it.
  std::vector<Case> cases = {
      {"valid", [](Rules&) {}, nullptr},
      {"required empty", [](Rules& r) { r.req.clear(); }, fail_of("req", "required")},
      {"gt", [](Rules& r) { r.gt = 0; }, fail_of("gt", "gt", "0")},
      {"gte", [](Rules& r) { r.gte = 4; }, fail_of("gte", "gte", "5")},
      {"lte float", [](Rules& r) { r.lte = 1.6; }, fail_of("lte", "lte", "1.5")},
      {"lte float edge", [](Rules& r) { r.lte = 1.5; }, nullptr},
      {"min counts characters", [](Rules& r) { r.min_text = "я"; }, fail_of("min_text", "min", "2")},
      {"min two cyrillic", [](Rules& r) { r.min_text = "яя"; }, nullptr},
      {"max counts characters", [](Rules& r) { r.max_text = "ёжик"; }, fail_of("max_text", "max", "3")},
      {"max three cyrillic", [](Rules& r) { r.max_text = "ёжи"; }, nullptr},
      {"len list", [](Rules& r) { r.len_list = {1}; }, fail_of("len_list", "len", "2")},
      {"min number", [](Rules& r) { r.min_num = 9; }, fail_of("min_num", "min", "10")},
      {"max number", [](Rules& r) { r.min_num = 21; }, fail_of("min_num", "max", "20")},
      {"oneof", [](Rules& r) { r.oneof = "z"; }, fail_of("oneof", "oneof", "a b 'c d'")},
      {"oneof quoted", [](Rules& r) { r.oneof = "c d"; }, nullptr},
      {"email", [](Rules& r) { r.mail = "not-an-address"; }, fail_of("mail", "email")},
      {"email no dot", [](Rules& r) { r.mail = "a@b"; }, fail_of("mail", "email")},
      {"email ok", [](Rules& r) { r.mail = "first.last+tag@mail.example.org"; }, nullptr},
      {"url", [](Rules& r) { r.link = "https://tracker.example.org:8443/base/?q=1#f"; }, nullptr},
      {"url ipv6 and user info", [](Rules& r) { r.link = "http://u:p@[::1]:80"; }, nullptr},
      {"url without scheme", [](Rules& r) { r.link = "tracker.example.org/api"; }, fail_of("link", "url")},
      {"url without host", [](Rules& r) { r.link = "https:///api"; }, fail_of("link", "url")},
      {"url scheme only", [](Rules& r) { r.link = "mailto:someone"; }, fail_of("link", "url")},
      {"url with blank", [](Rules& r) { r.link = "http://a b"; }, fail_of("link", "url")},
      {"dive element",
       [](Rules& r) {
         // The first element passes, so the finding must carry index 1; indexes start at 0.
         // "toolong" has 7 characters against max=2.
         r.tags = {"ok", "toolong"};
       },
       fail_of("tags.1", "max", "2")},
      {"dive required", [](Rules& r) { r.tags = {""}; }, fail_of("tags.0", "required")},
      {"required_if holds",
       [](Rules& r) {
         // Both pairs of the condition have to hold before the text is required: enabled is true
         // and interval is 0. The next case sets enabled alone and passes with the text still
         // empty.
         r.enabled = true;
         r.interval = 0;
       },
       fail_of("every", "required_if", "Enabled true Interval 0")},
      {"required_if partly", [](Rules& r) { r.enabled = true; }, nullptr},
      {"required_if satisfied",
       [](Rules& r) {
         r.enabled = true;
         r.interval = 0;
         r.every = "daily";
       },
       nullptr},
      {"date", [](Rules& r) { r.date = "2024-02-30"; }, fail_of("date", "datetime", "2006-01-02")},
      {"date ok", [](Rules& r) { r.date = "2024-02-29"; }, nullptr},
      {"date form", [](Rules& r) { r.date = "2024-2-09"; }, fail_of("date", "datetime", "2006-01-02")},
      {"time", [](Rules& r) { r.time = "24:00"; }, fail_of("time", "datetime", "15:04")},
      {"time ok", [](Rules& r) { r.time = "23:59"; }, nullptr},
      {"username", [](Rules& r) { r.user = "a b"; }, fail_of("user", "username-custom")},
      {"username ok", [](Rules& r) { r.user = "a.b_c@d-e"; }, nullptr},
      {"password", [](Rules& r) { r.pass = "pa ss"; }, fail_of("pass", "password-custom")},
      {"password ok", [](Rules& r) { r.pass = "Pa$$w0rd!#%@"; }, nullptr},
      {"required pointer", [](Rules& r) { r.opt.reset(); }, fail_of("opt", "required")},
      {"required pointer to zero", [](Rules& r) { r.opt = 0; }, nullptr},
      {"gt on text length", [](Rules& r) { r.gt_text = "ab"; }, fail_of("gt_text", "gt", "2")},
  };
  for (const auto& tc : cases) {
    // A new record for each case keeps one case's change out of the next. Its req and opt start
    // empty and would fail required, so they are set before the change is applied and a case can
    // still clear them.
    Rules r;
    r.req = "x";
    r.opt = 1;
    tc.change(r);
    auto st = rest->Validate(platform::Ctx(), r);
    EXPECT_EQ(errors_of(st), tc.want) << tc.name;
    if (!st) {
      const auto* e = st.error().find<se::ServiceError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Type, "validation error");
      EXPECT_EQ(e->Title, "Validation request error");
      EXPECT_EQ(e->Message, "validation error");
      EXPECT_EQ(e->HttpCode, 400);
      // Findings have no source error, which is why a validation answer of this kind has no
      // "error" key.
      EXPECT_FALSE(e->SourceError.has_value());
    }
  }
}

// Covers both directions of the sibling rule: a value missing although the type asks for it, and a
// value given although the type doesn't. Both are reported under the same rule name and parameter.
TEST(RestService, PresenceTiedToASiblingAndTextsOfBlanksOnly) {
  auto rest = NewRestService();
  auto fail_of = [](std::string path, std::string key, std::string cond = "") {
    return nlohmann::json{{path, {{"key", key}, {"condition", cond}}}};
  };
  struct Case {
    std::string name;
    std::function<void(Share&)> change;
    nlohmann::json want;
  } cases[] = {
      {"unlimited, nothing else", [](Share&) {}, nullptr},
      {"password type without password", [](Share& s) { s.shared_type = "password"; },
       fail_of("password", "excluded_unless-custom", "SharedType password")},
      {"password type with empty password",
       [](Share& s) {
         // The empty text satisfies the sibling rule because a value is present, so the finding
         // comes from the length rule.
         s.shared_type = "password";
         s.password = "";
       },
       fail_of("password", "min", "6")},
      {"password too short",
       [](Share& s) {
         // Five characters, one short of min=6; the next case adds the sixth and passes.
         s.shared_type = "password";
         s.password = "12345";
       },
       fail_of("password", "min", "6")},
      {"password type with password",
       [](Share& s) {
         s.shared_type = "password";
         s.password = "123456";
       },
       nullptr},
      {"unlimited with a password", [](Share& s) { s.password = "123456"; },
       fail_of("password", "excluded_unless-custom", "SharedType password")},
      {"time limit without number",
       [](Share& s) {
         // The unit is given and valid, so the missing number is the single finding.
         s.shared_type = "timeLimit";
         s.time_limit_type = "hours";
       },
       fail_of("time_limit_number", "excluded_unless-custom", "SharedType timeLimit")},
      {"time limit with number",
       [](Share& s) {
         s.shared_type = "timeLimit";
         s.time_limit_number = 3;
         s.time_limit_type = "hours";
       },
       nullptr},
      {"time limit in a unit outside the three",
       [](Share& s) {
         // The sibling rule is satisfied here, so the check goes on to oneof, which refuses
         // "weeks".
         s.shared_type = "timeLimit";
         s.time_limit_number = 3;
         s.time_limit_type = "weeks";
       },
       fail_of("time_limit_type", "oneof", "minutes hours days")},
      {"unlimited with a time unit", [](Share& s) { s.time_limit_type = "hours"; },
       fail_of("time_limit_type", "excluded_unless-custom", "SharedType timeLimit")},
      {"name of blanks", [](Share& s) { s.name = " \t\u00a0\u3000"; }, fail_of("name", "not_only_spaces-custom")},
      {"empty name", [](Share& s) { s.name.clear(); }, fail_of("name", "not_only_spaces-custom")},
      {"name with one letter among blanks", [](Share& s) { s.name = " \u3000x "; }, nullptr},
  };
  for (const auto& tc : cases) {
    Share s;
    tc.change(s);
    EXPECT_EQ(errors_of(rest->Validate(platform::Ctx(), s)), tc.want) << tc.name;
  }
  // A parameter of one word, or naming no field, fails the request as a fault (no validation answer).
  BadParam one_word;
  auto st = rest->Validate(platform::Ctx(), one_word);
  ASSERT_FALSE(st);
  // The fault must not look like a mistake in the request: without a ServiceError, ResponseError
  // would answer it with 500 rather than 400.
  EXPECT_EQ(st.error().find<se::ServiceError>(), nullptr);
  EXPECT_NE(st.error().what().find("Bad param for excluded_unless-custom value, expected:FieldName fieldvalue"),
            std::string::npos)
      << st.error().what();
}

// Shows that trimming comes first: "  alice  " passes username-custom, whose pattern allows no
// blanks, only because the blanks are gone by then.
TEST(RestService, BindJsonTrimsBeforeValidating) {
  auto rest = NewRestService();
  // Besides the username rules, the bodies cover a nested finding, where the second item gives the
  // path items.1.name, and input that is let through: an unknown key is ignored, and a null email
  // leaves the optional empty.
  struct Case {
    std::string body;
    nlohmann::json want;
  } cases[] = {
      {R"({"username":"  alice  "})", nullptr},
      {R"({"username":"   "})", {{"username", {{"key", "required"}, {"condition", ""}}}}},
      {R"({"username":"a b"})", {{"username", {{"key", "username-custom"}, {"condition", ""}}}}},
      {R"({"username":"a"})", {{"username", {{"key", "min"}, {"condition", "2"}}}}},
      {R"({"username":"bob","items":[{"name":"ok"},{"name":"  "}]})",
       {{"items.1.name", {{"key", "required"}, {"condition", ""}}}}},
      {R"({"username":"bob","unknown":{"x":1},"email":null})", nullptr},
  };
  for (const auto& tc : cases) {
    Fixture f(tc.body);
    // Created inside the loop, so a value bound by one body can't satisfy the rules for the next.
    Login l;
    auto st = rest->Bind(*f.c, l, BindKind::JSON);
    EXPECT_EQ(errors_of(st), tc.want) << tc.body;
    if (tc.want.is_null() && st) {
      EXPECT_EQ(l.username.find(' '), std::string::npos) << tc.body;
    }
    if (!st) {
      // The wrapping text names the step that failed, while the ServiceError underneath can still
      // be found, as errors_of has just done.
      EXPECT_NE(st.error().what().find("rest_service service Bind Validate failed"), std::string::npos);
    }
  }
  // Unicode white space is trimmed too.
  Fixture f(
      "{\"username\":\"\xC2\xA0"
      "carol\xE3\x80\x80\"}");
  // The bytes around the name are U+00A0 and U+3000 in UTF-8. The literal is split before "carol"
  // because c is a hexadecimal digit and would otherwise be read as part of the escape.
  Login l;
  ASSERT_TRUE(rest->Bind(*f.c, l, BindKind::JSON));
  EXPECT_EQ(l.username, "carol");
}

// The bodies fail in different ways: a number for text, cut-off JSON, nothing at all, a list in
// place of a record, and text or a fraction for a whole number. The 1.5 is refused, not rounded.
TEST(RestService, DecodingFailuresAreBadRequests) {
  auto rest = NewRestService();
  for (std::string body : {std::string(R"({"username": 5})"), std::string(R"({"username":)"), std::string(),
                           std::string(R"([1,2])"), std::string(R"({"username":"ab","items":[{"qty":"x"}]})"),
                           std::string(R"({"username":"ab","items":[{"qty":1.5}]})")}) {
    Fixture f(body);
    Login l;
    auto st = rest->Bind(*f.c, l, BindKind::JSON);
    ASSERT_FALSE(st) << body;
    rest->ResponseError(*f.c, st.error());
    EXPECT_EQ(f.res.status, 400) << body;
    EXPECT_TRUE(f.c->is_aborted());
    auto j = f.answer();
    EXPECT_EQ(j["code"], "bad request");
    EXPECT_EQ(j["httpCode"], 400);
    EXPECT_EQ(j["title"], "Bad request");
    EXPECT_EQ(j["message"], "received unexpected data types");
    // A decoding failure has a cause but no field findings, so the answer has "error" and no
    // "errors".
    EXPECT_TRUE(j.contains("error")) << body;
    EXPECT_FALSE(j.contains("errors"));
  }
  // The text is compared whole: it quotes the refused value and names the record type, the JSON
  // field and the expected type. Rewording the decoder's error breaks this check.
  Fixture wrong(R"({"username": 5})");
  Login l;
  auto st = rest->Bind(*wrong.c, l, BindKind::JSON);
  rest->ResponseError(*wrong.c, st.error());
  EXPECT_EQ(wrong.answer()["error"], "json: cannot unmarshal number 5 into field Login.username of type string");
  Fixture empty("");
  st = rest->Bind(*empty.c, l, BindKind::JSON);
  rest->ResponseError(*empty.c, st.error());
  EXPECT_EQ(empty.answer()["error"], "EOF");
}

// Has no validation rules, so a refusal in the test below has to come from decoding.
struct Note {
  std::string text;
  std::vector<std::string> tags;
  nlohmann::json extra;
  static auto fields() {
    // The text field has a name for each source, so one record serves the JSON, form and path
    // cases. The list is called "tags" in JSON but "tag" in a query or form.
    return std::make_tuple(field("Text", &Note::text, {.json = "text", .form = "text", .uri = "text"}),
                           field("Tags", &Note::tags, {.json = "tags", .form = "tag"}),
                           field("Extra", &Note::extra, {.json = "extra"}));
  }
};

// A NUL byte in any text of a request (JSON string, list element, kept JSON, query, form, path) is refused
// while binding as a bad request; the databases would refuse it later as a server error.
TEST(RestService, NulBytesInTextAreBadRequests) {
  auto rest = NewRestService();
  // Returns an assertion result, so a failure prints either the text that was bound or the answer
  // received. The message is checked along with the status because a validation error is a 400
  // too. When uri is true, kind is ignored.
  auto refused = [&](Fixture& f, BindKind kind, bool uri = false) {
    Note n;
    auto st = uri ? rest->BindUri(*f.c, n) : rest->Bind(*f.c, n, kind);
    if (st) return ::testing::AssertionFailure() << "bound: " << nlohmann::json(n.text).dump();
    rest->ResponseError(*f.c, st.error());
    auto j = f.answer();
    if (f.res.status != 400 || j["message"] != "received unexpected data types")
      return ::testing::AssertionFailure() << f.res.status << " " << j.dump();
    return ::testing::AssertionSuccess();
  };
  for (std::string body : {std::string(R"({"text":"a\u0000b"})"), std::string(R"({"tags":["ok","\u0000"]})"),
                           std::string(R"({"extra":{"k":["x\u0000"]}})"), std::string(R"({"extra":{"k\u0000":1}})")}) {
    Fixture f(body);
    EXPECT_TRUE(refused(f, BindKind::JSON)) << body;
  }
  // Here the NUL comes from percent-decoding: %00 is plain text until the query is parsed.
  Fixture query("", "", "text=a%00b");
  EXPECT_TRUE(refused(query, BindKind::Query));
  Fixture list("", "", "tag=a&tag=%00");
  EXPECT_TRUE(refused(list, BindKind::Query));
  Fixture form("text=a%00", "application/x-www-form-urlencoded");
  EXPECT_TRUE(refused(form, BindKind::FormPost));
  Fixture path;
  // The length is passed because a string built from the bare literal would end at the NUL and
  // hold just "a", which would bind.
  path.c->mutable_params().add("text", std::string("a\0b", 3));
  EXPECT_TRUE(refused(path, BindKind::JSON, true));
  // other control characters are text like any other
  Fixture tab(R"({"text":"a\u0001\tb","extra":{"k":"\u001f"}})");
  Note n;
  ASSERT_TRUE(rest->Bind(*tab.c, n, BindKind::JSON));
  // The refusal is about NUL alone: U+0001 and the tab arrive unchanged.
  EXPECT_EQ(n.text, "a\x01\tb");
}

// Filled from queries and forms by form names. The list takes repeated id parameters, and the
// optional file stays empty unless a multipart body brings one.
struct Search {
  std::string q;
  // The default lies within the range of its rule, so a request may leave the limit out.
  int limit = 30;
  std::vector<std::string> ids;
  bool active = false;
  std::optional<::tools::http::FormFile> file;
  static auto fields() {
    return std::make_tuple(field("Q", &Search::q, {.form = "q", .binding = "required", .mod = "trim"}),
                           field("Limit", &Search::limit, {.form = "limit", .binding = "gte=1,lte=250"}),
                           field("Ids", &Search::ids, {.form = "id"}),
                           field("Active", &Search::active, {.form = "active"}),
                           field("File", &Search::file, {.form = "file"}));
  }
};

// Filled from path parameters. No rule is registered under the name uuid-ish, and the last part of
// the test below depends on that, so registering one would change its result.
struct ById {
  std::string dataset_id;
  std::uint32_t id = 0;
  static auto fields() {
    return std::make_tuple(field("DatasetID", &ById::dataset_id, {.uri = "dataset_id", .binding = "required,uuid-ish"}),
                           field("ID", &ById::id, {.uri = "id", .binding = "required"}));
  }
};

TEST(RestService, BindQueryFormMultipartAndUri) {
  auto rest = NewRestService();
  {
    // A plus sign in a query stands for a blank, so q arrives as " hello " and is trimmed. The two
    // id parameters are collected in the order given.
    Fixture f("", "", "q=+hello+&limit=10&id=a&id=b&active=true");
    Search s;
    ASSERT_TRUE(rest->Bind(*f.c, s, BindKind::Query));
    EXPECT_EQ(s.q, "hello");
    EXPECT_EQ(s.limit, 10);
    EXPECT_EQ(s.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s.active);
  }
  {
    // "abc" can't become a number, so binding stops before the rules run and the cause is the
    // parser's text, not a field finding.
    Fixture f("", "", "q=x&limit=abc");
    Search s;
    auto st = rest->Bind(*f.c, s, BindKind::Query);
    ASSERT_FALSE(st);
    const auto* e = st.error().find<se::ServiceError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "received unexpected data types");
    EXPECT_EQ(e->SourceError->what(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  }
  {
    // Unlike "abc", 0 decodes well and is then refused by gte=1, so this failure is reported as a
    // field finding.
    Fixture f("", "", "q=x&limit=0");
    Search s;
    EXPECT_EQ(errors_of(rest->Bind(*f.c, s, BindKind::Query)),
              (nlohmann::json{{"limit", {{"key", "gte"}, {"condition", "1"}}}}));
  }
  {
    // The Form kind joins both sources: q and limit come from the body, and id from the query.
    Fixture f("q=posted&limit=5", "application/x-www-form-urlencoded", "id=7");
    Search s;
    ASSERT_TRUE(rest->Bind(*f.c, s, BindKind::Form));
    EXPECT_EQ(s.q, "posted");
    EXPECT_EQ(s.ids, (std::vector<std::string>{"7"}));
  }
  {
    ::tools::http::MultipartWriter w;
    w.field("q", "upload");
    w.file("file", "a.csv", "x,y\n1,2\n", "text/csv");
    // The content type carries the boundary that separates the parts, so it has to come from the
    // same writer as the body.
    std::string ct = w.content_type();
    Fixture f(w.finish(), ct);
    Search s;
    ASSERT_TRUE(rest->Bind(*f.c, s, BindKind::FormMultipart));
    EXPECT_EQ(s.q, "upload");
    ASSERT_TRUE(s.file.has_value());
    EXPECT_EQ(s.file->filename, "a.csv");
    EXPECT_EQ(s.file->data, "x,y\n1,2\n");
    // Refused by its content type before the form is read, though FormPost would accept a body of
    // this kind.
    Fixture plain("q=1", "application/x-www-form-urlencoded");
    EXPECT_FALSE(rest->Bind(*plain.c, s, BindKind::FormMultipart));
  }
  {
    Fixture f;
    f.c->mutable_params().add("dataset_id", "ds-1");
    f.c->mutable_params().add("id", "-3");
    ById b;
    auto st = rest->BindUri(*f.c, b);
    ASSERT_FALSE(st);  // a negative number for an unsigned field is a decoding failure
    EXPECT_EQ(st.error().find<se::ServiceError>()->Message, "received unexpected data types");
    // BindUri collects values of the same name into a list, so without clearing, the old -3 would
    // still be there ahead of the new 3.
    f.c->mutable_params().clear();
    f.c->mutable_params().add("dataset_id", "ds-1");
    f.c->mutable_params().add("id", "3");
    st = rest->BindUri(*f.c, b);
    // An unknown rule name is a failure that is no rule failure: bad request with the cause.
    ASSERT_FALSE(st);
    const auto* e = st.error().find<se::ServiceError>();
    ASSERT_NE(e, nullptr);
    // The type tells this apart from a field finding: the request isn't reported as having a wrong
    // value, and the cause names the unknown rule.
    EXPECT_EQ(e->Type, "bad request");
    EXPECT_EQ(e->Message, "validation error");
    EXPECT_NE(e->SourceError->what().find("uuid-ish"), std::string::npos);
    EXPECT_NE(st.error().what().find("rest_service service BindUri Validate failed"), std::string::npos);
  }
}

// Only the name has a field rule. How kind and value depend on each other is left to the record
// check registered in the test.
struct Filter {
  std::string name;
  std::string kind;
  std::string value;
  static auto fields() {
    return std::make_tuple(field("Name", &Filter::name, {.json = "name", .binding = "required"}),
                           field("Kind", &Filter::kind, {.json = "kind"}),
                           field("Value", &Filter::value, {.json = "value"}));
  }
};

TEST(RestService, RecordChecksAndValidateVar) {
  auto rest = NewRestService();
  // The template argument becomes the list of types, so the check runs for Filter records. It is
  // registered before the first validation below, which relies on it.
  rest->RegisterStructValidation<Filter>([](StructLevel& sl) {
    const auto& f = sl.current_as<Filter>();
    // Reports the field by its JSON name. No parameter is given, so the condition in the finding
    // is empty.
    if (f.kind == "eq" && f.value.empty()) sl.report_error("value", "value-for-kind");
  });
  Filter f{"n", "eq", ""};
  EXPECT_EQ(errors_of(rest->Validate(platform::Ctx(), f)),
            (nlohmann::json{{"value", {{"key", "value-for-kind"}, {"condition", ""}}}}));
  // Over a list of records: field rules and the record check of every element.
  std::vector<Filter> list = {{"a", "", ""}, {"", "", ""}, {"c", "eq", ""}};
  // The first element passes, the second has no name, and the third has kind "eq" without a value.
  // Findings from field rules and from the record check get the same index prefix.
  EXPECT_EQ(errors_of(rest->ValidateVar(platform::Ctx(), list, "dive")),
            (nlohmann::json{{"1.name", {{"key", "required"}, {"condition", ""}}},
                            {"2.value", {{"key", "value-for-kind"}, {"condition", ""}}}}));
  // A bare value has no record around it; the rules come with the call. "abc" is exactly 3 long
  // and passes max=3, "abcd" is one over.
  EXPECT_TRUE(rest->ValidateVar(platform::Ctx(), std::string("abc"), "required,max=3"));
  EXPECT_FALSE(rest->ValidateVar(platform::Ctx(), std::string("abcd"), "required,max=3"));
}

TEST(RestService, ErrorAnswers) {
  auto rest = NewRestService();
  // The callback below writes here through a reference, so this list is declared first and
  // outlives the service. It gathers texts over all the cases, and the count at the end shows that
  // the other answers logged nothing.
  std::vector<std::string> logged;
  auto logging = NewRestService(
      {.max_body_bytes = 0, .log_unhandled = [&](const platform::Error& e) { logged.push_back(e.what()); }});
  struct Case {
    std::string name;
    platform::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"plain error", platform::Error("db down").wrap("users_repo userRepo GetById First failed"), 500,
       R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal server error"})"},
      {"not found", se::NotFound("role not found").error().wrap("role_use_case Get failed"), 404,
       R"({"code":"not found","httpCode":404,"title":"","message":"role not found"})"},
      {"with source", se::BadRequest("bad", platform::Error("cause text")).error(), 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad","error":"cause text"})"},
      {"forbidden", se::Forbidden("").error(), 403,
       R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":""})"},
      // a unique key refused by the database: its field's error, without the database's text
      {"from a database error",
       se::ValidationError({{"email", se::ValidationErrorField{"email", "exists", ""}}},
                           platform::Error::of(::tools::db::DbError(
                                                   "23505", "ui_user_email", 0,
                                                   R"(duplicate key value violates unique constraint "ui_user_email")"))
                               .wrap("users_repo userRepo Create failed"))
           .error(),
       400,
       R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"","errors":{"email":{"condition":"","key":"exists"}}})"},
      // a database failure behind an error without field errors keeps its text
      {"other error from the database",
       se::ServiceError("group", "Group transaction error", "", 404)
           .with_source(platform::Error::of(::tools::db::DbError("P0001", "", 0, "refused")))
           .error(),
       404, R"({"code":"group","httpCode":404,"title":"Group transaction error","message":"","error":"refused"})"},
      {"duplicated module", DuplicatedField().error(), 400,
       R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"duplicated":{"condition":"","key":"module_rights.module_name manager"}}})"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    logging->ResponseError(*f.c, tc.err);
    EXPECT_EQ(f.res.status, tc.status) << tc.name;
    // Compared as text, not as parsed JSON, so the order of the keys is part of what is checked.
    EXPECT_EQ(f.res.body, tc.body) << tc.name;
    EXPECT_EQ(f.res.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(f.c->is_aborted());
    ASSERT_EQ(f.c->errors().size(), 1u);
    EXPECT_EQ(f.c->errors()[0].what(), tc.err.what());
  }
  // The unhandled error, and the database's text behind the field error, which its answer leaves out.
  ASSERT_EQ(logged.size(), 2u);
  // Wrapping puts the newer text in front, and the original cause stands last.
  EXPECT_EQ(logged[0], "users_repo userRepo GetById First failed: db down");
  EXPECT_NE(logged[1].find("duplicate key value violates unique constraint"), std::string::npos) << logged[1];
}

// A service that relays other services' answers and has its own unhandled body (the dashboard's).
TEST(RestService, RemoteErrorsRelayedAndTheServicesUnhandledBody) {
  // With these options an unhandled error still has status 500, while its body says "httpCode":0
  // and has an empty title.
  auto relaying = NewRestService({.relay_remote_errors = true, .unhandled_http_code = 0, .unhandled_title = ""});
  const std::string manager_body = R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":"no rights"})";
  struct Case {
    std::string name;
    // Relaying is an option of the service, so each case brings its own: the same remote error is
    // passed on by one service and answered with 500 by the other.
    std::shared_ptr<Service> rest;
    platform::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"relayed", relaying, se::RemoteError(403, manager_body).error().wrap("manager_client Get failed"), 403,
       manager_body},
      {"plain", relaying, platform::Error("db down"), 500,
       R"({"code":"","httpCode":0,"title":"","message":"internal server error"})"},
      {"not relayed by default", NewRestService({.log_unhandled = [](const platform::Error&) {}}),
       se::RemoteError(403, manager_body).error(), 500,
       R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal server error"})"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    tc.rest->ResponseError(*f.c, tc.err);
    EXPECT_EQ(f.res.status, tc.status) << tc.name;
    EXPECT_EQ(f.res.body, tc.body) << tc.name;
    EXPECT_TRUE(f.c->is_aborted()) << tc.name;
  }
}

// Through a real server: bad JSON, wrong types and oversize bodies get their JSON answers, never 500.
TEST(RestService, AnswersOverHttp) {
  // Two limits are at work: 64 bytes in Bind and 1024 in the server below. The server's must be
  // the larger one, or no oversize body would get as far as Bind's check.
  auto rest = NewRestService({.max_body_bytes = 64, .log_unhandled = {}});
  ::tools::http::Engine e;
  e.POST("/login", [&](Context& c) {
    // A new record per request, so handler threads share no bound data. The handler refers to the
    // test's service, which is declared first and outlives the engine and the server.
    Login l;
    if (auto st = rest->Bind(c, l, BindKind::JSON); !st) return rest->ResponseError(c, st.error());
    c.json(200, {{"row", {{"username", l.username}}}});
  });
  ::tools::http::ServerSettings s;
  // Port 0 lets the system choose a free port, which is why the address is built from
  // server.port() after the start.
  s.port = 0;
  s.io_threads = 1;
  s.handler_threads = 2;
  s.max_body_bytes = 1024;
  // Answers bodies that the server itself refuses, so a client gets the same form of JSON as for a
  // refusal by Bind.
  s.body_too_large = body_too_large_handler();
  ::tools::http::Server server(e, s);
  ASSERT_TRUE(server.start());
  ::tools::http_client::Client client;
  std::string url = fmt::format("http://127.0.0.1:{}/login", server.port());
  struct Case {
    // The name of 100 characters makes a body of 115 bytes: 13 before it and 2 after it. That is
    // over 64 but under 1024, so Bind refuses it. The 2000 blanks are over the server's limit, so
    // they meet the server's hook instead.
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"username":"alice"})", 200, ""},
      {R"({"username":)", 400, "bad request"},
      {R"({"username":["x"]})", 400, "bad request"},
      {R"({"username":"a"})", 400, "validation error"},
      {R"({"username":")" + std::string(100, 'x') + R"("})", 413, "bad request"},  // over the helper's 64 bytes
      {std::string(2000, ' '), 413, "bad request"},                                // over the server's 1024 bytes
  };
  for (const auto& tc : cases) {
    auto r = client.send(platform::Ctx(), "POST", url, tc.body, "application/json");
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, tc.status) << tc.body.substr(0, 40);
    auto j = nlohmann::json::parse(r->body);
    // The successful answer holds a row and has neither of these keys.
    if (tc.status != 200) {
      EXPECT_EQ(j["code"], tc.code);
      EXPECT_EQ(j["httpCode"], tc.status);
    }
  }
  // Stops the server while the engine and the service its handler uses still exist, and fails the
  // test if that doesn't succeed within five seconds.
  ASSERT_TRUE(server.shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tools::rest_service
