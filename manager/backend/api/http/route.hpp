#pragma once
// A route of the manager's HTTP surface: method, path, access steps, and the handler it calls, named as a
// member of its handler class. A table of rows knows no instance; binding it to one gives the routes:
//
//   const RouteTable<datasource::Handler> rows{Api::Client, "client-api/datasource", {
//       route<&datasource::Handler::List>("GET", "/data-source", Access::User),
//       route<&datasource::Handler::Edit>("PUT", "/data-source/:id", Access::User),
//   }};
//   std::vector<Route> routes = bind(handler, rows);  // each route calls handler.List / handler.Edit
//
// Rules:
// - A row names its member at compile time: a row naming a member the class lacks does not compile, and a
//   table is bound only to an instance of its own class. The route's name is "<package> <Member>".
// - A route of a subsystem not built yet is a `not_implemented` row (built = false): the router answers it
//   with 501 naming the route. All such rows are listed in one place (not_built_routes(), routes.hpp).
// - Rights, the super-user step and the upload body limit are marks of the row (.right(n), .super_user(),
//   .upload()).
// - A share-link visitor reaches only the rows marked .share(): every other route answers such a visitor
//   403, whatever its access level. .share("id") also requires the dataset named by the path parameter "id"
//   to be one of the link's datasets; a handler of a .share() row that lists or reads datasets narrows its
//   answer to the link's datasets itself (middleware::SharedDatasets).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/http/engine.hpp"

namespace manager::api::http {

// Who may call a route (its authorization step).
enum class Access {
  None,            // no step
  UserOrShareGet,  // a user, or a share-link visitor on GET
  UserOrShare,     // a user, or a share-link visitor on any method
  User,
  UserOrModule,
  Module,
  ModuleOrShare,
};

// Where a route is mounted: /api (before authentication: health check, metrics), /api/v1 (the client
// API), /api/module/v1 (the module API).
enum class Api { Service, Client, Module };

struct Route {
  Api api = Api::Client;
  std::string method;
  std::string path;  // below the api's prefix
  Access access = Access::None;
  std::vector<std::int64_t> rights;
  bool super_user = false;
  bool upload = false;             // a file upload: the body may be as large as the upload limit
  bool share = false;              // a share-link visitor may reach it (otherwise 403 for a visitor)
  std::string share_dataset;       // the path parameter naming a dataset the visitor's link must hold
  std::string name;                // "client-api/datasource List": the OpenAPI summary, the 501 answer
  bool built = true;               // false: the subsystem is not built yet, the route answers 501
  ::tools::http::Handler handler;  // empty when not built
};

namespace route_detail {

template <class>
struct MemberClass;
template <class C>
struct MemberClass<void (C::*)(::tools::http::Context&) const> {
  using type = C;
};
template <class C>
struct MemberClass<void (C::*)(::tools::http::Context&)> {
  using type = C;
};

// "List" of &datasource::Handler::List, read from the compiler's name of this function.
template <auto M>
constexpr std::string_view member_name() {
  constexpr std::string_view f = __PRETTY_FUNCTION__;
  constexpr auto start = f.find("M = ");
  constexpr auto stop = f.find_first_of(";]", start);
  constexpr std::string_view full = f.substr(start, stop - start);
  constexpr std::string_view name = full.substr(full.rfind("::") + 2);
  static_assert(start != std::string_view::npos && !name.empty(), "route: the member's name is not readable");
  return name;
}

}  // namespace route_detail

template <class H>
struct RouteRow {
  const char* method;
  const char* path;
  Access access;
  std::string_view member;
  void (*call)(H&, ::tools::http::Context&);
  std::vector<std::int64_t> rights = {};
  bool super_user_only = false;
  bool uploads = false;
  bool shares = false;
  const char* share_param = "";

  RouteRow&& right(std::int64_t code) && {
    rights.push_back(code);
    return std::move(*this);
  }
  RouteRow&& super_user() && {
    super_user_only = true;
    return std::move(*this);
  }
  RouteRow&& upload() && {
    uploads = true;
    return std::move(*this);
  }
  // A share-link visitor may reach the route; with dataset_param, only for a dataset of the link.
  RouteRow&& share(const char* dataset_param = "") && {
    shares = true;
    share_param = dataset_param;
    return std::move(*this);
  }
};

// A row calling member M of its class.
template <auto M>
RouteRow<typename route_detail::MemberClass<decltype(M)>::type> route(const char* method, const char* path,
                                                                      Access access) {
  using H = typename route_detail::MemberClass<decltype(M)>::type;
  return {method, path, access, route_detail::member_name<M>(), [](H& h, ::tools::http::Context& c) { (h.*M)(c); }};
}

template <class H>
struct RouteTable {
  Api api;
  const char* package;  // "client-api/datasource"
  std::vector<RouteRow<H>> rows;
};

namespace route_detail {
// The route of one row, with no handler behind it yet.
template <class H>
Route unbound_route(const RouteTable<H>& table, const RouteRow<H>& r) {
  return Route{.api = table.api,
               .method = r.method,
               .path = r.path,
               .access = r.access,
               .rights = r.rights,
               .super_user = r.super_user_only,
               .upload = r.uploads,
               .share = r.shares,
               .share_dataset = r.share_param,
               .name = std::string(table.package) + " " + std::string(r.member),
               .built = false};
}
}  // namespace route_detail

// The routes of a table, each calling its member on handler (which outlives the routes).
template <class H>
std::vector<Route> bind(H& handler, const RouteTable<H>& table) {
  std::vector<Route> out;
  out.reserve(table.rows.size());
  for (const auto& r : table.rows) {
    Route route = route_detail::unbound_route(table, r);
    route.built = true;
    route.handler = [call = r.call, h = &handler](::tools::http::Context& c) { call(*h, c); };
    out.push_back(std::move(route));
  }
  return out;
}

// The routes of a table with no instance behind them: each answers 501 naming itself, as an unbuilt
// route does (test tables that serve only some handlers).
template <class H>
std::vector<Route> unbound(const RouteTable<H>& table) {
  std::vector<Route> out;
  out.reserve(table.rows.size());
  for (const auto& r : table.rows) out.push_back(route_detail::unbound_route(table, r));
  return out;
}

// A route of a subsystem not built yet, answering 501 naming itself.
inline Route not_implemented(Api api, const char* method, const char* path, Access access, const char* name,
                             std::vector<std::int64_t> rights = {}, bool super_user = false, bool upload = false) {
  return Route{.api = api,
               .method = method,
               .path = path,
               .access = access,
               .rights = std::move(rights),
               .super_user = super_user,
               .upload = upload,
               .name = name,
               .built = false};
}

}  // namespace manager::api::http
