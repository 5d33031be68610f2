#pragma once
// The analytics server's command protocol: every request is a JSON envelope posted to one address,
//   {"session": ..., "state": 0, "queries": [{"uuid": <module>, "command": {...}}]}
// and every command object is flat: "kst_type_code", "state" and "error" beside the members of the command's
// own record, keys in ascending order. The numeric codes come from the code table the server publishes
// (server-codes.json), read at every log-in; a module, command or state missing from it resolves to 0.
//
// Records list their members once (visit), for both directions; an answer's command object is read twice,
// into the fixed members and into the record, each ignoring the other's members.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace analytics_source {

using tools::json::from_json;
using tools::json::to_json;
using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

inline constexpr const char* kAuthUuid = "00000000-00000000-00000000-00000000";
// The text a call answers where the server's reply leaves the operation nothing to go on (an answer
// without a query, a server version the client does not know).
inline constexpr const char* kPanicRecovery = "panic recovery";
inline constexpr const char* kUnknownVersion = "Unknown version!";
inline constexpr const char* kNoQuery = "the server's answer holds no query";

// Marks the failures a handler answers with kPanicRecovery.
struct Abort : tools::platform::ErrorPayload {
  explicit Abort(std::string why) : why(std::move(why)) {}
  std::string why;
  std::string text() const override { return why; }
};
inline Error AbortError(std::string why) { return Error::of(Abort(std::move(why))); }

// ---- the code table

struct CommandItem {
  int64_t id = 0;
  std::map<std::string, int64_t> state;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("state", state);
  }
};
struct CodesItem {
  int64_t id = 0;
  std::map<std::string, CommandItem> command;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("command", command);
  }
};
using ServerCodes = std::map<std::string, CodesItem>;

struct Codes {
  int64_t command = 0;
  int64_t state = 0;
};
Codes ParseServerCodes(const ServerCodes& codes, const std::string& module, const std::string& command,
                       const std::string& state);

// ---- command records

struct KestrovaneError {
  int64_t code = 0;
  std::string message;
  template <class V>
  void visit(V& v) {
    v("code", code);
    v("message", message);
  }
};

struct Empty {
  template <class V>
  void visit(V&) {}
};

// The flat command object of a record: the three fixed members merged with the record's.
template <class T>
nlohmann::json EncodeCommand(const Codes& codes, const T& record) {
  nlohmann::json j = record;  // a std::map underneath: the keys come out sorted
  j["kst_type_code"] = codes.command;
  j["state"] = codes.state;
  j["error"] = nullptr;
  return j;
}

struct Query {
  std::string uuid;
  nlohmann::json command;
};

// The envelope (session, state 0, queries) in that order, as JSON text.
std::string EncodeRequest(const std::string& session, const std::vector<Query>& queries);
template <class T>
std::string NewRequestDTO(const std::string& session, const std::string& uuid, const Codes& codes, const T& record) {
  return EncodeRequest(session, {Query{uuid, EncodeCommand(codes, record)}});
}

// One decoded command of an answer.
template <class T>
struct Command {
  int64_t kst_type_code = 0;
  int64_t state = 0;
  std::optional<KestrovaneError> error;
  T data{};
};

// The command of the answer's query i (the two passes over one object). Fails when the query is missing or
// a member has the wrong kind.
Result<const nlohmann::json*> QueryCommand(const nlohmann::json& answer, std::size_t i = 0);
bool HasQuery(const nlohmann::json& answer);

template <class T>
Result<Command<T>> DecodeCommand(const nlohmann::json& object) {
  Command<T> c;
  try {
    if (!object.is_object()) return tools::platform::fail("json: a command is not an object");
    tools::json::read_member(object, "kst_type_code", c.kst_type_code);
    tools::json::read_member(object, "state", c.state);
    tools::json::read_member(object, "error", c.error);
    object.get_to(c.data);
  } catch (const nlohmann::json::exception& e) {
    return tools::platform::fail(std::string("json: ") + e.what());
  }
  return c;
}
// The first query's command; an answer without one is an Abort.
template <class T>
Result<Command<T>> FirstCommand(const nlohmann::json& answer) {
  if (!HasQuery(answer)) return tools::platform::fail(AbortError(kNoQuery));
  auto object = QueryCommand(answer, 0);
  if (!object) return tools::platform::fail(object.error());
  return DecodeCommand<T>(**object);
}

// ---- the HTTP sender

// 0: the answer decoded; 1: the request could not be made or sent, or a 200 answer was no JSON;
// 2: another status ("StatusCode: <n>", the body unread).
struct RequestError {
  int StatusCode = 0;
  std::optional<Error> Err;
};
struct Reply {
  RequestError status;
  nlohmann::json body;
  bool ok() const { return status.StatusCode == 0; }
  Error error() const { return status.Err.value_or(Error("request failed")); }
};

inline constexpr std::chrono::seconds kRequestLimit{600};

// Sends through the plug-in's one HTTP client, each request bounded by kRequestLimit (or the caller's
// context, whichever ends first). No header of the plug-in's own is sent.
class HttpSender {
 public:
  explicit HttpSender(const tools::http_client::Client& http) : http_(http) {}
  Reply Get(const Ctx& ctx, const std::string& url) const;
  Reply Post(const Ctx& ctx, const std::string& url, std::string body) const;

 private:
  Reply send(const Ctx& ctx, tools::http_client::Request req) const;
  const tools::http_client::Client& http_;
};

// ---- request records

struct AuthRequestCommand {
  int64_t locale = 1;
  std::string login;
  std::string passwd;
  template <class V>
  void visit(V& v) {
    v("locale", locale);
    v("login", login);
    v("passwd", passwd);
  }
};
struct BaseLayerRequestCommand {
  std::string layer_id;
  template <class V>
  void visit(V& v) {
    v("layer_id", layer_id);
  }
};
using RunProgressRequestCommand = BaseLayerRequestCommand;
struct ScriptRequestCommand {  // the run (5.6), the description (5.7) and the metadata requests
  std::string script_id;
  template <class V>
  void visit(V& v) {
    v("script_id", script_id);
  }
};
struct LoadScenarioRequestCommand {
  std::string script_id;
  std::string runtime_id;
  int64_t on_load_action = 0;
  template <class V>
  void visit(V& v) {
    v("script_id", script_id);
    v("runtime_id", runtime_id);
    v("on_load_action", on_load_action);
  }
};
struct PlayScenarioRequestCommand {
  std::string script_id;
  std::string runtime_id;
  int64_t play_to_position = 0;
  bool clear_workspace = true;
  template <class V>
  void visit(V& v) {
    v("script_id", script_id);
    v("runtime_id", runtime_id);
    v("play_to_position", play_to_position);
    v("clear_workspace", clear_workspace);
  }
};
struct ScenarioStatusRequestCommand {
  std::string runtime_id;
  template <class V>
  void visit(V& v) {
    v("runtime_id", runtime_id);
  }
};
struct ZevavododurMetadataRequestCommand {
  int64_t from_row = 0, from_col = 0, num_row = 0, num_col = 0;
  template <class V>
  void visit(V& v) {
    v("from_row", from_row);
    v("from_col", from_col);
    v("num_row", num_row);
    v("num_col", num_col);
  }
};
struct MoveDimensionRequestCommand {
  int64_t position = 1;
  std::string id;
  int64_t level = 0;
  template <class V>
  void visit(V& v) {
    v("position", position);
    v("id", id);
    v("level", level);
  }
};
struct ExpandDimsRequestCommand {
  int64_t position = 1;
  int64_t level = 0;
  template <class V>
  void visit(V& v) {
    v("position", position);
    v("level", level);
  }
};

// ---- answer records

struct AuthData {
  std::string manager_uuid, session_id, version;
  KestrovaneError error;
  template <class V>
  void visit(V& v) {
    v("manager_uuid", manager_uuid);
    v("session_id", session_id);
    v("version", version);
    v("error", error);
  }
};
struct ScenarioData {
  std::string name, uuid, created_by;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("uuid", uuid);
    v("created_by", created_by);
  }
};
struct ScenarioList56ResponseCommand {
  std::vector<ScenarioData> script_descs;
  template <class V>
  void visit(V& v) {
    v("script_descs", script_descs);
  }
};
struct ScenarioList57ResponseCommand {
  std::vector<ScenarioData> scripts;
  template <class V>
  void visit(V& v) {
    v("scripts", scripts);
  }
};
struct ModuleData {
  std::string uuid, cube_id;
  int64_t type_id = 0;
  template <class V>
  void visit(V& v) {
    v("uuid", uuid);
    v("cube_id", cube_id);
    v("type_id", type_id);
  }
};
inline constexpr int64_t kMultisphereType = 500;
struct LayerData {
  std::string uuid;
  std::vector<ModuleData> module_descs;
  template <class V>
  void visit(V& v) {
    v("uuid", uuid);
    v("module_descs", module_descs);
  }
};
struct LayerResponseCommand {  // the run (5.6) and init_layer answers
  LayerData layer;
  template <class V>
  void visit(V& v) {
    v("layer", layer);
  }
};
struct LayerListResponseCommand {
  std::vector<LayerData> layers;
  template <class V>
  void visit(V& v) {
    v("layers", layers);
  }
};
struct CreatedLayerData {
  std::string uuid, runtime_id;
  template <class V>
  void visit(V& v) {
    v("uuid", uuid);
    v("runtime_id", runtime_id);
  }
};
struct CreateLayerResponseCommand {
  CreatedLayerData layer;
  template <class V>
  void visit(V& v) {
    v("layer", layer);
  }
};
struct LayerRunStatus {
  int64_t code = 0;
  std::string message;
  template <class V>
  void visit(V& v) {
    v("code", code);
    v("message", message);
  }
};
struct RunProgressResponseCommand {
  int64_t finished_steps_count = 0, total_steps_count = 0;
  LayerRunStatus status;
  template <class V>
  void visit(V& v) {
    v("finished_steps_count", finished_steps_count);
    v("total_steps_count", total_steps_count);
    v("status", status);
  }
};
struct ScenarioInfo {
  int64_t steps_count = 0;
  template <class V>
  void visit(V& v) {
    v("steps_count", steps_count);
  }
};
struct ScenarioInfoResponseCommand {
  ScenarioInfo script;
  template <class V>
  void visit(V& v) {
    v("script", script);
  }
};
struct StatusInfoErrors {
  int64_t position = 0;
  std::string action_name, error;
  template <class V>
  void visit(V& v) {
    v("position", position);
    v("action_name", action_name);
    v("error", error);
  }
};
struct StatusInfo {
  int64_t current_step = 0, status = 0;
  std::vector<StatusInfoErrors> errors;
  template <class V>
  void visit(V& v) {
    v("current_step", current_step);
    v("status", status);
    v("errors", errors);
  }
};
struct ScenarioStatusResponseCommand {
  StatusInfo script_status;
  template <class V>
  void visit(V& v) {
    v("script_status", script_status);
  }
};
struct CurrentConfiguration {
  std::string datetime_format;
  template <class V>
  void visit(V& v) {
    v("datetime_format", datetime_format);
  }
};
struct CurrentDatetimeResponseCommand {
  CurrentConfiguration configuration;
  template <class V>
  void visit(V& v) {
    v("configuration", configuration);
  }
};
struct DimensionInfo {
  std::string id, name;
  int64_t type = 0, position = 0, level = 0;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("type", type);
    v("position", position);
    v("level", level);
  }
};
struct MeasureInfo {
  std::string id, name;
  int64_t type = 0, position = 0, measure_type = 0;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("type", type);
    v("position", position);
    v("measure_type", measure_type);
  }
};
struct ScenarioMetadataModule {
  std::string module_id, module_name, cube_id, cube_name;
  std::vector<DimensionInfo> used_dimensions;
  std::vector<MeasureInfo> used_measures;
  template <class V>
  void visit(V& v) {
    v("module_id", module_id);
    v("module_name", module_name);
    v("cube_id", cube_id);
    v("cube_name", cube_name);
    v("used_dimensions", used_dimensions);
    v("used_measures", used_measures);
  }
};
struct ScenarioMetadata {
  std::vector<ScenarioMetadataModule> modules;
  template <class V>
  void visit(V& v) {
    v("modules", modules);
  }
};
inline constexpr Codes kMetadataCodes{227, 25};
struct ZevavododurMetadataCommand {
  std::vector<std::string> left_dims, top_dims;
  int64_t total_row = 0, total_col = 0;
  std::vector<std::vector<nlohmann::json>> data;
  template <class V>
  void visit(V& v) {
    v("left_dims", left_dims);
    v("top_dims", top_dims);
    v("total_row", total_row);
    v("total_col", total_col);
    v("data", data);
  }
};

struct DimensionData {
  std::string id, name;
  int64_t olap_type = 0, position = 0;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("olap_type", olap_type);
    v("position", position);
  }
};
struct DimensionsResponseCommand {
  std::vector<DimensionData> dimensions;
  template <class V>
  void visit(V& v) {
    v("dimensions", dimensions);
  }
};
struct MeasureData {
  std::string id, name;
  bool visible = false;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("visible", visible);
  }
};
struct MeasuresResponseCommand {
  std::vector<MeasureData> facts;
  template <class V>
  void visit(V& v) {
    v("facts", facts);
  }
};

}  // namespace analytics_source
