#include "manager/plugins/analytics-source/handlers.hpp"

#include <unicode/unistr.h>

#include "common/backend/source-plugins/fields.hpp"
#include "manager/plugins/analytics-source/reader.hpp"

namespace analytics_source {

namespace {

using source_plugins::FieldValue;
using tools::platform::fail;

// A failure the runtime would have answered as an abort: the caller hears "panic recovery", the log the cause.
Error answer_of(const Error& e) {
  if (e.is<Abort>()) {
    source_plugins::Log("panic recovered: " + e.what());
    return Error(kPanicRecovery);
  }
  return e;
}

tools::http_client::ClientSettings http_settings() {
  tools::http_client::ClientSettings s;
  s.timeout = kRequestLimit;
  // The log-in command carries the account's name and password in its body: a redirect (a 307 or 308
  // resends the body) must never carry them to another address. A redirect is an answer that is not 200.
  s.redirects = tools::http_client::RedirectPolicy::none;
  return s;
}

// Logs out when the call is over, whichever way it leaves.
struct Session {
  std::unique_ptr<KestrovaneClient> client;
  ~Session() {
    if (client) client->CloseConnection(Ctx().with_timeout(kLogoutLimit));
  }
  KestrovaneClient* operator->() { return client.get(); }
};

}  // namespace

std::string NormalizeAddress(std::string address) {
  if (address.size() < 4 || !address.starts_with("http")) address = "http://" + address;
  if (address.ends_with('/')) address.pop_back();
  return address;
}

Result<bool> ParseBool(const std::string& t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return fail("strconv.ParseBool: parsing \"" + t + "\": invalid syntax");
}

std::string LowerCase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

KestrovaneHandlers::KestrovaneHandlers(Options options)
    : opt_(std::move(options)), http_(http_settings()), runner_(opt_.runner) {
  if (!opt_.client.log) opt_.client.log = source_plugins::Log;
}

service::MsTransportInfoResponse KestrovaneHandlers::Info() {
  using source_plugins::FormField;
  service::MsTransportInfoResponse r;
  r.Name = {{"ru", "Kestrovane Analytics"}, {"en", "Kestrovane Analytics"}};
  r.Version = "1.0.7";
  r.Type = {0};
  r.Handlers = {0};
  r.ConnectView = 0;
  r.QueryView = 2;
  r.ConnectFields = {FormField("address", "string", "Адрес сервера", "Server address"),
                     FormField("login", "string", "Логин", "Login"),
                     FormField("password", "password", "Пароль", "Password", true, true)};
  return r;
}

Result<std::unique_ptr<KestrovaneClient>> KestrovaneHandlers::auth(const Ctx& ctx,
                                                                   const std::vector<service::FieldValue>& fields) {
  const std::string login = FieldValue(fields, "login");
  const std::string password = FieldValue(fields, "password");
  const std::string address = NormalizeAddress(FieldValue(fields, "address"));
  HttpSender sender(http_);
  auto table = sender.Get(ctx, address + "/server-codes.json");
  if (!table.ok()) return fail(table.error());
  ServerCodes codes;
  try {
    table.body.get_to(codes);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  const std::string body = NewRequestDTO("", kAuthUuid, ParseServerCodes(codes, "manager", "authenticate", "login"),
                                         AuthRequestCommand{1, login, password});
  std::string base = address + "/api/v1";
  auto answer = sender.Post(ctx, base, body);
  if (answer.status.StatusCode == 2) {
    base = address;
    answer = sender.Post(ctx, base, body);
  }
  if (!answer.ok()) return fail(answer.error());
  auto data = FirstCommand<AuthData>(answer.body);
  if (!data) return fail(data.error());
  if (data->data.error.code != 0) return fail(data->data.error.message);
  std::string version = data->data.version;
  if (auto dot = version.find('.'); dot != std::string::npos) {
    if (auto second = version.find('.', dot + 1); second != std::string::npos) version.resize(second);
  }
  return std::make_unique<KestrovaneClient>(sender, std::move(data->data), std::move(codes), base, VersionOf(version),
                                            opt_.client);
}

Status KestrovaneHandlers::CheckConnection(service::MsTransportConnectRequest r) {
  auto client = auth(Ctx(), r.ConnectFields);
  if (!client) return fail(answer_of(client.error()));
  (*client)->CloseConnection(Ctx().with_timeout(kLogoutLimit));
  return {};
}

Result<service::MsTransportDatasetListResponse> KestrovaneHandlers::DatasetList(
    service::MsTransportDatasetListRequest r) {
  auto client = auth(Ctx(), r.ConnectFields);
  if (!client) return fail(answer_of(client.error()));
  Session session{std::move(*client)};
  auto list = session->GetScenarioList(Ctx());
  if (!list) return fail(answer_of(list.error()));
  const std::string search = LowerCase(FieldValue(r.QueryFields, "search"));
  service::MsTransportDatasetListResponse out;
  for (const auto& s : *list) {
    std::string name = s.name + " / Автор: " + s.created_by;
    if (!search.empty() && LowerCase(name).find(search) == std::string::npos) continue;
    out.Rows.push_back({s.uuid, std::move(name), false});
  }
  out.Total = static_cast<int64_t>(out.Rows.size());
  return out;
}

Result<service::MsTransportGetColumnsResponse> KestrovaneHandlers::GetColumns(service::MsTransportGetColumnsRequest r) {
  auto client = auth(Ctx(), r.ConnectFields);
  if (!client) return fail(answer_of(client.error()));
  Session session{std::move(*client)};
  auto meta = session->GetScenarioMetadata(Ctx(), FieldValue(r.QueryFields, "id"));
  if (!meta) return fail(answer_of(meta.error()));
  if (meta->modules.empty()) return fail(kNoMetadata);
  service::MsTransportGetColumnsResponse out;
  auto add = [&](const std::string& id, const std::string& name, int64_t type) -> Status {
    auto type_name = OlapTypeName(type);
    if (!type_name) return fail(UnknownTypeText(type));
    service::ColumnInfo c;
    c.Name = name;
    c.Path = id;
    c.Type = ColumnTypeOf(*type_name);
    c.BaseType = BaseTypeOf(c.Type);
    out.Columns.push_back(std::move(c));
    return {};
  };
  const auto& module = meta->modules.front();
  for (const auto& d : module.used_dimensions) KV_CHECK(add(d.id, d.name, d.type));
  for (const auto& m : module.used_measures) KV_CHECK(add(m.id, m.name, m.type));
  out.ProgressType = 1;
  return out;
}

Status KestrovaneHandlers::LoadData(service::MsTransportLoadDataRequest r) {
  auto client = auth(Ctx(), r.ConnectFields);
  if (!client) return fail(answer_of(client.error()));
  Session session{std::move(*client)};
  ScenarioLoadRequest load;
  load.scenario = FieldValue(r.QueryFields, "id");
  auto expand = ParseBool(FieldValue(r.QueryFields, "expand_dims"));
  if (!expand) return fail(expand.error());
  load.expand_dims = *expand;
  if (r.Columns.empty()) return fail(kNoColumns);
  load.columns = r.Columns;
  load.limit = source_plugins::ChunkRows(r.Limit);
  if (session->version() == ServerVersion::other) return fail(answer_of(AbortError(kUnknownVersion)));
  auto reader = std::make_shared<ScenarioLoad>(std::move(session.client), std::move(load));
  auto started = runner_.Start(reader, std::move(r), [reader] { reader->Close(); });
  if (!started) reader->Close();
  return started;
}

}  // namespace analytics_source
