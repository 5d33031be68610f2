/*
 * Turns each operation on the analytics server into one or more posted commands and unpacks the
 * answers, handing any failure up as a value. Commands address either the session's manager module
 * or one multisphere module, whose id comes out of RunScenario. The server version chooses how
 * scenarios are listed and run: both ways of running start the scenario, poll until the server
 * reports an end, and then look for the multisphere on the resulting layer. The column and paging
 * methods work on that module, and since moves and unfoldings change it on the server, their order
 * matters. CloseConnection ends the session and so comes last.
 */
#include "manager/plugins/analytics-source/client.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace analytics_source {

namespace {

using tools::platform::fail;

// clang-format off
const std::vector<std::pair<std::string, std::string>> kOlapTypes = {
    {"uint8", "uint64"},       {"uint16", "uint64"},    {"uint32", "uint64"},     {"uint64", "uint64"},
    {"double", "double"},      {"string", "string"},    {"date", "date"},         {"time", "string"},
    {"datetime", "date"},      {"date_year", "uint64"}, {"date_quarter", "uint64"}, {"date_month", "string"},
    {"date_day", "uint64"},    {"date_week", "uint64"}, {"date_wday", "string"},  {"time_hour", "uint64"},
    {"time_minute", "uint64"}, {"time_second", "uint64"}};
// clang-format on

template <class T>
Result<T> data_of(Result<Command<T>> c) {
  // Only the command's data is kept from the envelope. A caller that needs the command's own error
  // field, as run57 does, uses call directly.
  if (!c) return fail(c.error());
  return std::move(c->data);
}

}  // namespace

// The match is exact: "5.6" is known, but an uncut "5.6.1" would give other.
ServerVersion VersionOf(const std::string& v) {
  if (v == "5.6") return ServerVersion::v56;
  if (v == "5.7") return ServerVersion::v57;
  return ServerVersion::other;
}

// The code is the position in kOlapTypes, so the order of that table is part of the protocol: 4
// gives "double", 17 gives "time_second", and 18 gives nothing. Negative codes are refused before
// the cast, which would turn them into huge indexes.
std::optional<std::string> OlapTypeName(int64_t code) {
  if (code < 0 || code >= static_cast<int64_t>(kOlapTypes.size())) return std::nullopt;
  return kOlapTypes[static_cast<std::size_t>(code)].first;
}

// Several server types share one column type: "datetime" becomes "date", while "time" and
// "date_month" become "string". An unknown name gives an empty string, which BaseTypeOf then
// treats as text.
std::string ColumnTypeOf(const std::string& type_name) {
  for (const auto& [name, type] : kOlapTypes)
    if (name == type_name) return type;
  return "";
}

// Text is the fallback, so "string" and any type not named here end up there.
cache_connector::common::ColumnType BaseTypeOf(const std::string& column_type) {
  using cache_connector::common::ColumnType;
  if (column_type == "uint64" || column_type == "double") return ColumnType::Number;
  if (column_type == "date") return ColumnType::DateTime;
  return ColumnType::Text;
}

std::string UnknownTypeText(int64_t code) { return fmt::format("Неизвестный тип данных с идентификатором {}!", code); }

KestrovaneClient::KestrovaneClient(HttpSender sender, AuthData auth, ServerCodes codes, std::string base_url,
                                   ServerVersion version, Options options)
    : sender_(sender),
      auth_(std::move(auth)),
      codes_(std::move(codes)),
      base_url_(std::move(base_url)),
      version_(version),
      opt_(std::move(options)) {}

void KestrovaneClient::CloseConnection(const Ctx& ctx) {
  // The request is posted directly and not through call, since nothing in the answer is needed.
  auto reply = sender_.Post(ctx, base_url_,
                            NewRequestDTO(auth_.session_id, manager(), codes("manager", "user", "logout"), Empty{}));
  // The log function is optional, and calling an empty std::function would throw, so it is tested
  // first.
  if (!reply.ok() && opt_.log) opt_.log(reply.error().what());
}

Result<std::vector<LayerData>> KestrovaneClient::GetLayers(const Ctx& ctx) {
  auto c = data_of(
      call<LayerListResponseCommand>(ctx, manager(), codes("manager", "user_layer", "get_session_layers"), Empty{}));
  if (!c) return fail(c.error());
  return std::move(c->layers);
}

Status KestrovaneClient::SetActiveLayer(const Ctx& ctx, const std::string& layer) {
  // The answer is taken as plain JSON because only success or failure matters to the caller.
  auto c = call<nlohmann::json>(ctx, manager(), codes("manager", "user_layer", "set_active_layer"),
                                BaseLayerRequestCommand{layer});
  if (!c) return fail(c.error());
  return {};
}

Result<std::vector<ModuleData>> KestrovaneClient::InitLayer(const Ctx& ctx, const std::string& layer) {
  auto c = data_of(call<LayerResponseCommand>(ctx, manager(), codes("manager", "user_layer", "init_layer"),
                                              BaseLayerRequestCommand{layer}));
  if (!c) return fail(c.error());
  return std::move(c->layer.module_descs);
}

Result<std::string> KestrovaneClient::GetCurrentDatetimeFormat(const Ctx& ctx) {
  auto c = data_of(call<CurrentDatetimeResponseCommand>(ctx, manager(),
                                                        codes("manager", "user_iface", "get_configuration"), Empty{}));
  if (!c) return fail(c.error());
  return std::move(c->configuration.datetime_format);
}

Result<ScenarioMetadata> KestrovaneClient::GetScenarioMetadata(const Ctx& ctx, const std::string& scenario) {
  // The command codes are a constant here, unlike the other commands, which look theirs up in the
  // server's code table.
  return data_of(call<ScenarioMetadata>(ctx, manager(), kMetadataCodes, ScriptRequestCommand{scenario}));
}

Result<ZevavododurMetadataCommand> KestrovaneClient::ExecuteGetCommand(const Ctx& ctx, const std::string& module,
                                                                       const std::string& state, int64_t from_row,
                                                                       int64_t from_col, int64_t num_row,
                                                                       int64_t num_col) {
  // The state selects the command within "olap" / "view"; GetZevavododurColumns passes "get". The
  // four numbers are the first row and column of the window and its size.
  return data_of(
      call<ZevavododurMetadataCommand>(ctx, module, codes("olap", "view", state),
                                       ZevavododurMetadataRequestCommand{from_row, from_col, num_row, num_col}));
}

// Taking the last top dimension and putting it in front of the left ones keeps the order of both
// lists. With top {a, b} and left {c}, b moves first and gives {b, c}, then a gives {a, b, c}.
Status KestrovaneClient::MoveUpDimsToLeft(const Ctx& ctx, const std::string& module, ZevavododurMetadataCommand& meta) {
  const Codes move = codes("olap", "dimension", "move");
  while (!meta.top_dims.empty()) {
    const std::string id = meta.top_dims.back();
    auto c = call<nlohmann::json>(ctx, module, move, MoveDimensionRequestCommand{1, id, 0});
    if (!c) return fail(c.error());
    // The local lists change only after the server has accepted the move, so after a failure meta
    // still shows the moves that were made.
    meta.left_dims.insert(meta.left_dims.begin(), id);
    meta.top_dims.pop_back();
  }
  return {};
}

Status KestrovaneClient::ExpandAllLeftDims(const Ctx& ctx, const std::string& module, int64_t n) {
  const Codes fold = codes("olap", "view", "fold_all_at_level");
  std::vector<Query> queries;
  // For n = 3 this queues levels 0 and 1. Writing the bound as k + 1 < n yields no queries for n
  // of 0 or 1.
  for (int64_t k = 0; k + 1 < n; ++k) queries.push_back({module, EncodeCommand(fold, ExpandDimsRequestCommand{1, k})});
  // The queries travel in one envelope, so unfolding costs one round trip however many levels
  // there are.
  auto reply = sender_.Post(ctx, base_url_, EncodeRequest(auth_.session_id, queries));
  if (!reply.ok()) return fail(reply.error());
  return {};
}

Result<std::vector<service::ColumnInfo>> KestrovaneClient::GetZevavododurColumns(const Ctx& ctx,
                                                                                 const std::string& module) {
  // A window of one cell is enough, since only the lists of left and top dimensions are read from
  // this answer.
  auto meta = ExecuteGetCommand(ctx, module, "get", 0, 0, 1, 1);
  if (!meta) return fail(meta.error());
  // The move has to come before the dimension list is requested: the filter on position 1 below
  // would otherwise leave out the dimensions that are still on top.
  if (!meta->top_dims.empty()) KV_CHECK(MoveUpDimsToLeft(ctx, module, *meta));
  auto dims = data_of(call<DimensionsResponseCommand>(ctx, manager(), codes("olap", "dimension", "list_rq"), Empty{}));
  if (!dims) return fail(dims.error());
  std::map<std::string, DimensionData> by_id;
  // If an id occurs twice, emplace keeps the first entry.
  for (const auto& d : dims->dimensions)
    if (d.position == 1) by_id.emplace(d.id, d);
  std::vector<service::ColumnInfo> out;
  // The order of the columns follows left_dims, the order in the view, and not the order in which
  // the server lists its dimensions.
  for (const auto& id : meta->left_dims) {
    DimensionData d;
    if (auto it = by_id.find(id); it != by_id.end()) d = it->second;
    auto name = OlapTypeName(d.olap_type);
    if (!name) return fail(UnknownTypeText(d.olap_type));
    service::ColumnInfo c;
    c.Name = d.name;
    // Path is the column's position in the result, taken before the column is added: "0", "1" and
    // so on. Measures go on from there, so it stays equal to the index in the returned vector.
    c.Path = std::to_string(out.size());
    c.Type = ColumnTypeOf(*name);
    c.BaseType = BaseTypeOf(c.Type);
    out.push_back(std::move(c));
  }
  auto facts = data_of(call<MeasuresResponseCommand>(ctx, manager(), codes("olap", "fact", "list_rq"), Empty{}));
  if (!facts) return fail(facts.error());
  for (const auto& f : facts->facts) {
    // Hidden measures are skipped before a path is given out, so they leave no gap: after two
    // dimensions the first visible measure gets "2".
    if (!f.visible) continue;
    service::ColumnInfo c;
    c.Name = f.name;
    // A dimension "Sum" and a measure "Sum" come out as "Sum (dim)" and "Sum (fact)". The
    // dimension is already in the result, so it is renamed in place and its path does not change.
    for (auto& earlier : out) {
      if (earlier.Name != f.name) continue;
      earlier.Name += " (dim)";
      c.Name += " (fact)";
      break;
    }
    c.Path = std::to_string(out.size());
    c.Type = "double";
    c.BaseType = cache_connector::common::ColumnType::Number;
    out.push_back(std::move(c));
  }
  return out;
}

// For a limit of 1000 data rows, 5.6 must be asked for 1001 and 5.7 for 1000.
Result<int64_t> KestrovaneClient::GetNumRow(int64_t limit) const {
  switch (version_) {
    case ServerVersion::v56: return limit + 1;  // 5.6 counts the header row in num_row
    case ServerVersion::v57: return limit;
    default: return fail(AbortError(kUnknownVersion));
  }
}

// The versions differ in the command and in the field that holds the list, but both give the same
// ScenarioData.
Result<std::vector<ScenarioData>> KestrovaneClient::GetScenarioList(const Ctx& ctx) {
  switch (version_) {
    case ServerVersion::v56: {
      auto c =
          data_of(call<ScenarioList56ResponseCommand>(ctx, manager(), codes("manager", "script", "list"), Empty{}));
      if (!c) return fail(c.error());
      return std::move(c->script_descs);
    }
    case ServerVersion::v57: {
      auto c = data_of(call<ScenarioList57ResponseCommand>(
          ctx, manager(), codes("manager", "scripts", "get_script_descriptions_list"), Empty{}));
      if (!c) return fail(c.error());
      return std::move(c->scripts);
    }
    default: return fail(AbortError(kUnknownVersion));
  }
}

Result<std::string> KestrovaneClient::RunScenario(const Ctx& ctx, const Ctx& run, const std::string& scenario) {
  switch (version_) {
    case ServerVersion::v56: return run56(ctx, run, scenario);
    case ServerVersion::v57: return run57(ctx, run, scenario);
    default: return fail(AbortError(kUnknownVersion));
  }
}

// The result of the sleep can be dropped: both polling loops check run again at their top, which
// catches a cancellation or an expired limit.
void KestrovaneClient::pause(const Ctx& run) const { (void)run.sleep_for(opt_.poll_pause); }

Result<std::string> KestrovaneClient::multisphere_of(const Ctx& ctx, const std::string& layer) {
  // The layer is made active before it is initialised, and a failure of either step ends the
  // search.
  KV_CHECK(SetActiveLayer(ctx, layer));
  auto modules = InitLayer(ctx, layer);
  if (!modules) return fail(modules.error());
  for (const auto& m : *modules)
    if (m.type_id == kMultisphereType) return m.uuid;
  return fail(texts::kNoMultisphere);
}

// Compares the layers before and after the run to find the one it added. The first list must
// therefore be fetched before the scenario starts, or the new layer would count as known.
Result<std::string> KestrovaneClient::run56(const Ctx& ctx, const Ctx& run, const std::string& scenario) {
  auto before = GetLayers(ctx);
  if (!before) return fail(before.error());
  auto started = data_of(
      call<LayerResponseCommand>(ctx, manager(), codes("manager", "script", "run"), ScriptRequestCommand{scenario}));
  if (!started) return fail(started.error());
  const std::string layer = started->layer.uuid;
  // The server answers without a layer id when there is no such scenario, so this is reported here
  // and not by polling an empty id.
  if (layer.empty()) return fail(texts::kScenarioNotFound);
  const Codes progress = codes("manager", "script", "run_progress");
  for (;;) {
    // The limit is checked before each request, so a run that is out of time sends no further
    // poll.
    KV_CHECK(run.check());
    auto p = data_of(call<RunProgressResponseCommand>(ctx, manager(), progress, RunProgressRequestCommand{layer}));
    if (!p) return fail(p.error());
    const auto code = p->status.code;
    // 207 ends the wait and 206 means the run is still going. 208 and -1 have texts of their own,
    // and for any other code the server's message is passed on.
    if (code == 207) break;
    if (code == 206) {
      pause(run);
      continue;
    }
    if (code == 208) return fail(texts::kRunStopped);
    if (code == -1) return fail(texts::kNoProgressCode);
    return fail(p->status.message);
  }
  auto after = GetLayers(ctx);
  if (!after) return fail(after.error());
  std::set<std::string> known;
  for (const auto& l : *before) known.insert(l.uuid);
  // With layers {A} before and {A, B} after, B is searched for the multisphere. The first unknown
  // layer decides; if there is none, the run counts as having no multisphere.
  for (const auto& l : *after)
    if (!known.contains(l.uuid)) return multisphere_of(ctx, l.uuid);
  return fail(texts::kNoMultisphere);
}

// Creates the layer itself, loads the scenario onto it and plays it there, so its id is known from
// the start and no layer lists need comparing.
Result<std::string> KestrovaneClient::run57(const Ctx& ctx, const Ctx& run, const std::string& scenario) {
  auto info = call<ScenarioInfoResponseCommand>(ctx, manager(), codes("manager", "scripts", "get_script_description"),
                                                ScriptRequestCommand{scenario});
  if (!info) return fail(info.error());
  // The command's own error is looked at before its data, so that a refused scenario shows the
  // server's message.
  if (info->error) return fail(info->error->message);
  const int64_t steps = info->data.script.steps_count;
  auto created = data_of(
      call<CreateLayerResponseCommand>(ctx, manager(), codes("manager", "user_layer", "create_layer"), Empty{}));
  if (!created) return fail(created.error());
  const std::string layer = created->layer.uuid;
  auto loaded = call<nlohmann::json>(ctx, manager(), codes("manager", "scripts", "load_on_layer"),
                                     LoadScenarioRequestCommand{scenario, layer, 0});
  if (!loaded) return fail(loaded.error());
  // The target is steps_count - 1: a scenario of 5 steps is played to position 4.
  auto played = call<nlohmann::json>(ctx, manager(), codes("manager", "scripts", "play_to_position"),
                                     PlayScenarioRequestCommand{scenario, layer, steps - 1, true});
  if (!played) return fail(played.error());
  const Codes status = codes("manager", "scripts", "get_script_status");
  for (;;) {
    KV_CHECK(run.check());
    auto s = data_of(call<ScenarioStatusResponseCommand>(ctx, manager(), status, ScenarioStatusRequestCommand{layer}));
    if (!s) return fail(s.error());
    const auto& st = s->script_status;
    // The error text is rebuilt on each poll, but while the status is 1 or 2 it is not used:
    // errors reported midway do not stop the wait.
    std::string errors;
    if (!st.errors.empty()) {
      errors = std::string(st.errors.size() == 1 ? texts::kOneLoadError : texts::kLoadErrors) + "\n";
      for (const auto& e : st.errors) errors += e.error + "\n";
    }
    if (st.status == 1 || st.status == 2) {
      pause(run);
      continue;
    }
    // Status 3 is the end of the run, yet it counts as success only without errors; otherwise the
    // collected text, one error per line, becomes the failure.
    if (st.status == 3) {
      if (errors.empty()) break;
      return fail(errors);
    }
    if (st.status == 4 || st.status == 5) return fail(texts::kRunInterrupted);
    if (st.status == -1) return fail(texts::kNoProgressCode);
    // Any other status fails the run, with the server's errors if it gave some and a general text
    // if not.
    return fail(errors.empty() ? std::string(texts::kUnknownRunError) : errors);
  }
  return multisphere_of(ctx, layer);
}

}  // namespace analytics_source
