// youtrack-source: the projects, agile boards, sprints and issues of a tracker server as datasets.

#include <memory>
#include <mutex>

#include "common/backend/service/bind_fields.hpp"
#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/web.hpp"
#include "common/backend/tools/rest-service/validator.hpp"
#include "manager/plugins/youtrack-source/api.hpp"

namespace youtrack_source {
namespace {

using tools::platform::fail;

// Serves a tracker's data at four depths, chosen by an id whose parts are joined with `@`:
// projects, a project's boards, a board's sprints and a sprint's issues. Calls first bind and
// validate the connection fields; those that read data then refresh the shared language, turn the
// id into a step and ask the Api for that step's records. A load fetches its whole level before
// handing it to a reader, which turns it into chunks of rows. Rows are keyed by the column paths
// sent with the load request, so column lists and row building must agree.
struct ConnectFields {
  std::string Address;
  std::string Token;
  // Binding goes by these lower-case names, which must stay equal to the ones Info offers in the
  // form.
  template <class V>
  void visit(V& v) {
    v("address", Address);
    v("token", Token);
  }
  // Validation goes by the capitalized names, and these show in the error text, as in
  // `ConnectFields.Address`.
  static auto fields() {
    using tools::rest_service::field;
    return std::make_tuple(field("Address", &ConnectFields::Address, {.binding = "required,url"}),
                           field("Token", &ConnectFields::Token, {.binding = "required"}));
  }
};

struct Connection {
  Base base;
  std::string token;
};

struct Level {
  const char* ru;
  const char* en;
};
constexpr Level kAll = {"Все", "All"};  // the word for "all", each word's first letter upper-cased
constexpr Level kProjects = {"проекты", "projects"};
constexpr Level kAgiles = {"доски agile", "agile boards"};
constexpr Level kSprints = {"спринты", "sprints"};

// The entities of a fetched level, turned into rows one by one.
class EntityReader : public source_plugins::Reader {
 public:
  // Owns its records and columns, so a load does not depend on the call that started it.
  EntityReader(Rec kind, std::vector<nlohmann::json> entities, std::vector<service::ColumnInfo> columns, int64_t limit)
      : kind_(kind), entities_(std::move(entities)), columns_(std::move(columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override {
    source_plugins::ChunkCutter cut(chunks, errors, stop, limit_);
    // A false from add ends the load at once and skips finish, so no closing chunk follows a stop.
    for (const auto& e : entities_)
      if (!cut.add(ParseValue(kind_, e, columns_))) return;
    // Closes the load even with no rows left over: four records at limit 2 give chunks of 2, 2 and
    // 0.
    cut.finish();
  }

 private:
  Rec kind_;
  std::vector<nlohmann::json> entities_;
  std::vector<service::ColumnInfo> columns_;
  int64_t limit_;
};

// The result comes back as the id of a later request: prefix `0-1` and board `b-1` give `0-1@b-1`.
// At the top level there is no prefix and no `@`.
std::string row_id(const std::string& prefix, const nlohmann::json& entity) {
  auto it = entity.find("id");
  const std::string id = it != entity.end() && it->is_string() ? it->get<std::string>() : "";
  return prefix.empty() ? id : prefix + "@" + id;
}

std::string name_of(const nlohmann::json& entity) {
  auto it = entity.find("name");
  return it != entity.end() && it->is_string() ? it->get<std::string>() : "";
}

// The boards that list the project named by part 0 of the id, in answer order.
std::vector<nlohmann::json> FilterAgiles(const nlohmann::json& boards, std::string_view id) {
  const std::string project = GetIDByEntity(id, 0);
  std::vector<nlohmann::json> out;
  for (const auto& b : boards) {
    auto projects = b.find("projects");
    // A board without a project list belongs to no project here and is left out.
    if (projects == b.end() || !projects->is_array()) continue;
    for (const auto& p : *projects) {
      auto pid = p.find("id");
      if (pid != p.end() && pid->is_string() && pid->get<std::string>() == project) {
        out.push_back(b);
        // Going on could add the board twice if its list repeats the project.
        break;
      }
    }
  }
  return out;
}

class Handlers : public service::MsHandlers {
 public:
  // web_ has to be declared before api_, because members are initialized in declaration order and
  // api_ is built from web_.
  Handlers() : web_(source_plugins::WebBounds::from_environment()), api_(web_), runner_({.name = "youtrack-load"}) {}

  source_plugins::LoadRunner& runner() { return runner_; }

  service::MsTransportInfoResponse Info() override {
    service::MsTransportInfoResponse r;
    r.Name = {{"ru", "youtrack.cloud"}};
    r.Version = "1.0.1";
    r.Type = {0, 1};
    r.Handlers = {0};
    r.ConnectView = 0;
    r.QueryView = 3;
    r.ConnectFields = {source_plugins::FormField("address", "string", "Адрес", "Address"),
                       source_plugins::FormField("token", "password", "Токен", "Token", true, true)};
    return r;
  }

  Status CheckConnection(service::MsTransportConnectRequest r) override {
    auto c = connection(r.ConnectFields);
    if (!c) return fail(c.error());
    return api_.check(c->base, c->token);
  }

  Result<service::MsTransportDatasetListResponse> DatasetList(service::MsTransportDatasetListRequest r) override {
    auto c = connection(r.ConnectFields);
    if (!c) return fail(c.error());
    const std::string id = source_plugins::FieldValue(r.QueryFields, "id");
    // Comes before the title is chosen, so the `all` row follows the language the server reports
    // now. The id is checked afterwards, so even a malformed one costs a request.
    if (auto st = set_locale(*c); !st) return fail(st.error());
    auto step = GetStepByMultiID(id);
    if (!step) return fail(step.error());
    // Nothing can be listed below a sprint, and kKinds has three entries, so step 3 must not reach
    // the index below.
    if (*step == 3) return fail("Bad request");
    static constexpr Rec kKinds[] = {Rec::Project, Rec::Agile, Rec::Sprint};
    auto got = api_.list(kKinds[*step], c->base, c->token, id);
    if (!got) return fail(got.error());
    std::vector<nlohmann::json> entities =
        *step == 1 ? FilterAgiles(*got, id) : got->get<std::vector<nlohmann::json>>();
    service::MsTransportDatasetListResponse out;
    const Level& title = *step == 0 ? kProjects : *step == 1 ? kAgiles : kSprints;
    for (const auto& e : entities) out.Rows.push_back({row_id(id, e), name_of(e), *step < 2});
    // Counted before the `all` row goes in: two projects give Total 2 but three rows.
    out.Total = static_cast<int64_t>(out.Rows.size());
    if (!out.Rows.empty()) {
      const bool ru = language() == "ru";
      std::string name = std::string(ru ? kAll.ru : kAll.en) + " " + (ru ? title.ru : title.en);
      out.Rows.insert(out.Rows.begin(), {id.empty() ? "all" : id + "@all", std::move(name), false});
    }
    return out;
  }

  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    auto c = connection(r.ConnectFields);
    if (!c) return fail(c.error());
    const std::string id = source_plugins::FieldValue(r.QueryFields, "id");
    if (auto st = set_locale(*c); !st) return fail(st.error());
    auto step = GetStepByMultiID(id);
    if (!step) return fail(step.error());
    service::MsTransportGetColumnsResponse out;
    static constexpr Rec kKinds[] = {Rec::Project, Rec::Agile, Rec::Sprint, Rec::Issue};
    out.Columns = CollectColumns(kKinds[*step]);
    // Custom columns depend on the project, part 0 of the id. They are numbered from the size of
    // the fixed list, so their paths cannot collide with it.
    if (*step == 3) {
      auto custom = api_.list(Rec::CustomField, c->base, c->token, id);
      if (!custom) return fail(custom.error());
      auto more = CollectCustomColumns(FilterCustomFields(*custom, GetIDByEntity(id, 0)), out.Columns.size());
      out.Columns.insert(out.Columns.end(), more.begin(), more.end());
    }
    return out;
  }

  // Fetches the level before the runner starts, so a refused or broken answer is returned from
  // this call and no chunk is sent for it.
  Status LoadData(service::MsTransportLoadDataRequest r) override {
    auto c = connection(r.ConnectFields);
    if (!c) return fail(c.error());
    const std::string id = source_plugins::FieldValue(r.QueryFields, "id");
    if (auto st = set_locale(*c); !st) return fail(st.error());
    auto step = GetStepByMultiID(id);
    if (!step) return fail(step.error());
    std::vector<nlohmann::json> entities;
    Rec kind = Rec::Issue;
    if (*step == 3) {
      auto sprint = api_.one(Rec::Sprint, c->base, c->token, id);
      if (!sprint) return fail(sprint.error());
      auto issues = sprint->find("issues");
      // A sprint without an issue array loads as an empty set, not as an error.
      if (issues != sprint->end() && issues->is_array()) entities = issues->get<std::vector<nlohmann::json>>();
    } else {
      static constexpr Rec kKinds[] = {Rec::Project, Rec::Agile, Rec::Sprint};
      kind = kKinds[*step];
      auto got = api_.list(kind, c->base, c->token, id);
      if (!got) return fail(got.error());
      entities = *step == 1 ? FilterAgiles(*got, id) : got->get<std::vector<nlohmann::json>>();
    }
    // Copies r.Columns, so this must stay ahead of the line that moves r away.
    auto reader = std::make_shared<EntityReader>(kind, std::move(entities), r.Columns, r.Limit);
    return runner_.Start(std::move(reader), std::move(r));
  }

 private:
  // The connection fields bound and checked: "Bad request, " and one line per failed rule.
  Result<Connection> connection(const std::vector<service::FieldValue>& fields) const {
    ConnectFields cf;
    if (auto st = service::BindFields(fields, &cf); !st) return fail("Bad request, " + st.error().what());
    auto found = validator_.validate(tools::rest_service::record_ref(cf));
    if (!found) return fail("Bad request, " + found.error().what());
    if (!found->empty()) {
      std::string text;
      for (const auto& e : *found) {
        // Keeps what follows the last dot: `ConnectFields.Token` gives `Token`. Without a dot,
        // rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
        const std::string field = e.ns.substr(e.ns.rfind('.') + 1);
        if (!text.empty()) text += '\n';
        text += "Key: '" + e.ns + "' Error:Field validation for '" + field + "' failed on the '" + e.tag + "' tag";
      }
      return fail("Bad request, " + text);
    }
    auto base = Base::parse(cf.Address);
    if (!base) return fail("Bad request, " + base.error().what());
    return Connection{std::move(*base), std::move(cf.Token)};
  }

  // Reads the server's language; ru and en replace the current one, others leave it.
  Status set_locale(const Connection& c) {
    // Asked before the lock is taken, so a slow server does not hold up other calls that use the
    // language.
    auto lang = api_.language(c.base, c.token);
    if (!lang) return fail(lang.error());
    if (KnownLanguage(*lang)) {
      std::lock_guard l(mu_);
      language_ = *lang;
    }
    return {};
  }
  // Returns a copy, so no reference to language_ outlives the lock.
  std::string language() const {
    std::lock_guard l(mu_);
    return language_;
  }

  source_plugins::WebClient web_;
  Api api_;
  tools::rest_service::Validator validator_;
  mutable std::mutex mu_;
  std::string language_ = "ru";
  // Declared last and so destroyed first, while the other members still exist.
  source_plugins::LoadRunner runner_;
};

}  // namespace
}  // namespace youtrack_source

int main(int argc, char** argv) {
  // Keeps the handlers, and the runner inside them, alive until RunWebSource returns.
  auto handlers = std::make_shared<youtrack_source::Handlers>();
  return source_plugins::RunWebSource(argc, argv, handlers, handlers->runner());
}
