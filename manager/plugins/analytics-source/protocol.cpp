/*
 * Builds the JSON text of a request and picks the server's answers apart. The code lookup supplies
 * the numbers a command is encoded with, EncodeRequest wraps the commands, HttpSender exchanges
 * the text and returns parsed JSON or a status, and QueryCommand finds the object that the
 * decoding templates read.
 */
#include "manager/plugins/analytics-source/protocol.hpp"

namespace analytics_source {

Codes ParseServerCodes(const ServerCodes& codes, const std::string& module, const std::string& command,
                       const std::string& state) {
  Codes out;
  auto m = codes.find(module);
  if (m == codes.end()) return out;
  auto c = m->second.command.find(command);
  if (c == m->second.command.end()) return out;
  out.command = c->second.id;
  // An unknown state keeps the command's number and leaves only the state at 0, while an unknown
  // module or command leaves both at 0.
  if (auto s = c->second.state.find(state); s != c->second.state.end()) out.state = s->second;
  return out;
}

std::string EncodeRequest(const std::string& session, const std::vector<Query>& queries) {
  nlohmann::ordered_json env;
  env["session"] = session;
  env["state"] = 0;
  env["queries"] = nlohmann::ordered_json::array();
  for (const auto& q : queries) {
    nlohmann::ordered_json one;
    one["uuid"] = q.uuid;
    one["command"] = q.command;
    env["queries"].push_back(std::move(one));
  }
  return env.dump();
}

bool HasQuery(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("queries");
  return it != answer.end() && it->is_array() && !it->empty();
}

Result<const nlohmann::json*> QueryCommand(const nlohmann::json& answer, std::size_t i) {
  if (!answer.is_object()) return tools::platform::fail("json: the answer is not an object");
  auto qs = answer.find("queries");
  // A missing query is an Abort, a malformed one a plain error, so callers can tell the two apart.
  if (qs == answer.end() || !qs->is_array() || qs->size() <= i) return tools::platform::fail(AbortError(kNoQuery));
  const auto& q = (*qs)[i];
  if (!q.is_object()) return tools::platform::fail("json: a query is not an object");
  // Static because its address is returned; the other pointer returned leads into answer, which
  // must outlive it.
  static const nlohmann::json empty = nlohmann::json::object();
  auto c = q.find("command");
  if (c == q.end() || c->is_null()) return &empty;
  return &*c;
}

Reply HttpSender::Get(const Ctx& ctx, const std::string& url) const {
  tools::http_client::Request req;
  req.method = "GET";
  req.url = url;
  return send(ctx, std::move(req));
}

Reply HttpSender::Post(const Ctx& ctx, const std::string& url, std::string body) const {
  tools::http_client::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  return send(ctx, std::move(req));
}

Reply HttpSender::send(const Ctx& ctx, tools::http_client::Request req) const {
  Reply out;
  auto r = http_.Do(ctx.with_timeout(kRequestLimit), std::move(req));
  if (!r) {
    out.status = {1, r.error()};
    return out;
  }
  if (r->status != 200) {
    out.status = {2, Error("StatusCode: " + std::to_string(r->status))};
    return out;
  }
  // With exceptions off, bad text yields a discarded value instead of a throw, so it has to be
  // tested for here.
  out.body = nlohmann::json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.status = {1, Error("json: the answer is not JSON")};
  return out;
}

}  // namespace analytics_source
