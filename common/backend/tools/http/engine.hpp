#pragma once
// Routes, groups and middleware.
//
//   Engine e;
//   e.use(access_log); e.use(recovery);
//   auto& api = e.group("/api");
//   api.GET("/health-check", health);
//   api.use(auth);                                  // routes registered after this pass through auth
//   auto& v1 = api.group("/v1");
//   v1.GET("/dataset/:id", get);  v1.GET("/dataset/ping", ping);   // the fixed segment wins
//   e.GET("/swagger/*any", swagger);                // *any holds the rest, with its leading slash
//   e.no_route({proxy_handler});
//
// Matching rules: a fixed segment beats a parameter, which beats a catch-all; a path that matches a route
// only with or without its trailing slash is redirected there (301 for GET, 307 otherwise); anything else
// passes the engine-wide middleware and the no-route handlers and, when none answers, gets 404 with the
// text "404 page not found". Routes are registered before the server starts; matching is read-only.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/context.hpp"

namespace tools::http {

class Engine;

// How the server treats a route's requests.
struct RouteMarks {
  bool run_inline = false;
  // The largest request body the route reads (0: the server's max_body_bytes); the server answers a
  // bigger one 413 as soon as the header or the body's bytes show it, before the chain runs.
  std::size_t body_limit = 0;
  // Steps run once the header is in, before any byte of the body is read (see RouteOptions::before_body).
  std::shared_ptr<const HandlersChain> gate;
};

// What a registration gives back, to mark the route(s) it registered.
class RouteOptions {
 public:
  // Runs the route's chain (its middleware included) on the I/O thread that read the request, without
  // the hand-off to the handler pool: only for chains that never block (answer at once, or continue
  // asynchronously through a stream).
  RouteOptions& run_inline(bool on = true) {
    for (RouteMarks* m : marks_) m->run_inline = on;
    return *this;
  }
  // See RouteMarks::body_limit.
  RouteOptions& body_limit(std::size_t bytes) {
    for (RouteMarks* m : marks_) m->body_limit = bytes;
    return *this;
  }
  // Steps the server runs once a request's header is in and before it reads any of its body (a request
  // without a body skips them): they see the header, the path parameters and an empty body. A step that
  // answers (401, 403, ...) ends the request there: the answer goes out, the body is never read and the
  // connection closes. When none answers, the body is read and the route's whole chain runs, the same
  // checks again included. Meant for the access checks of routes that take large bodies.
  RouteOptions& before_body(HandlersChain steps) {
    auto gate = std::make_shared<const HandlersChain>(std::move(steps));
    for (RouteMarks* m : marks_) m->gate = gate;
    return *this;
  }

 private:
  friend class RouterGroup;
  std::vector<RouteMarks*> marks_;
};

// The route a request matched, found before its chain runs (so the server can choose where it runs).
struct RouteMatch {
  enum class Kind { route, redirect, none };
  Kind kind = Kind::none;
  bool run_inline = false;
  const HandlersChain* chain = nullptr;
  const HandlersChain* gate = nullptr;  // the route's before_body steps, if any
  const std::string* pattern = nullptr;
  Params params;
};

class RouterGroup {
 public:
  // Appends middleware to this group (routes registered afterwards include it).
  RouterGroup& use(Handler h);
  RouterGroup& use(HandlersChain hs);
  // A child group: its path below this one, its middleware after this group's.
  // A child group inherits the run_inline mark this group has when the child is made.
  RouterGroup& group(std::string_view relative, HandlersChain handlers = {});
  // Routes registered on this group afterwards (and groups made from it afterwards) run on the I/O
  // threads (see RouteOptions::run_inline).
  RouterGroup& run_inline(bool on = true) {
    inline_ = on;
    return *this;
  }
  // Routes registered on this group afterwards (and groups made from it afterwards) read bodies up to
  // this size (see RouteMarks::body_limit). On the engine it also bounds requests no route matches.
  RouterGroup& body_limit(std::size_t bytes) {
    body_limit_ = bytes;
    return *this;
  }

  RouteOptions handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  RouteOptions GET(std::string_view p, Handler h) { return handle("GET", p, {std::move(h)}); }
  RouteOptions GET(std::string_view p, HandlersChain h) { return handle("GET", p, std::move(h)); }
  RouteOptions POST(std::string_view p, Handler h) { return handle("POST", p, {std::move(h)}); }
  RouteOptions POST(std::string_view p, HandlersChain h) { return handle("POST", p, std::move(h)); }
  RouteOptions PUT(std::string_view p, Handler h) { return handle("PUT", p, {std::move(h)}); }
  RouteOptions PUT(std::string_view p, HandlersChain h) { return handle("PUT", p, std::move(h)); }
  RouteOptions PATCH(std::string_view p, Handler h) { return handle("PATCH", p, {std::move(h)}); }
  RouteOptions PATCH(std::string_view p, HandlersChain h) { return handle("PATCH", p, std::move(h)); }
  RouteOptions DELETE(std::string_view p, Handler h) { return handle("DELETE", p, {std::move(h)}); }
  RouteOptions DELETE(std::string_view p, HandlersChain h) { return handle("DELETE", p, std::move(h)); }
  RouteOptions HEAD(std::string_view p, Handler h) { return handle("HEAD", p, {std::move(h)}); }
  RouteOptions HEAD(std::string_view p, HandlersChain h) { return handle("HEAD", p, std::move(h)); }
  RouteOptions OPTIONS(std::string_view p, Handler h) { return handle("OPTIONS", p, {std::move(h)}); }
  // Every usual method.
  RouteOptions any(std::string_view p, HandlersChain h);

  // GET and HEAD of relative + "/*filepath" serve the files below root (never a directory listing, never
  // a path outside root). no_cache adds headers that switch client caching off.
  void static_dir(std::string_view relative, std::filesystem::path root, bool no_cache = false);

  const std::string& base_path() const { return base_; }

 protected:
  RouterGroup(Engine* e, std::string base, HandlersChain hs, bool run_inline = false, std::size_t body_limit = 0)
      : engine_(e), base_(std::move(base)), handlers_(std::move(hs)), inline_(run_inline), body_limit_(body_limit) {}
  HandlersChain combine(HandlersChain more) const;
  std::string absolute(std::string_view relative) const;

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
  bool inline_ = false;
  std::size_t body_limit_ = 0;
  friend class Engine;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handlers for a path no route matches; they run after the engine-wide middleware (on the I/O threads
  // when the engine is marked run_inline at this call, or run_inline is true).
  void no_route(HandlersChain handlers, bool run_inline = false);
  // Off: a path that differs from a route only by the trailing slash gets 404.
  void set_redirect_trailing_slash(bool on) { redirect_trailing_slash_ = on; }

  // Runs the request through the routes (called by the server for every request): match() finds the
  // route (read-only, cheap), run() runs its chain.
  RouteMatch match(const Request& req) const;
  // The body limit of the route a method and (decoded) path match (RouteMarks::body_limit); for a
  // path no route matches, the engine's own body_limit. Called by the server once the header is in.
  std::size_t body_limit_of(std::string_view method, std::string_view path) const;
  // Whether the route a method and (decoded) path match has before_body steps.
  bool has_gate(std::string_view method, std::string_view path) const;
  void run(Context& c, RouteMatch m);
  void serve(Context& c) { run(c, match(c.request())); }

  // For tests and listings: "GET /api/v1/user/:id" per route, in registration order.
  std::vector<std::string> routes() const;

 private:
  friend class RouterGroup;
  struct Tree;
  RouteMarks* add_route(std::string method, std::string path, HandlersChain chain, RouteMarks marks);
  bool redirect_trailing_slash_ = true;
  std::deque<RouterGroup> groups_;
  std::unique_ptr<Tree> tree_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
  bool no_route_inline_ = false;
  std::once_flag no_route_once_;
  std::vector<std::string> listing_;
};

}  // namespace tools::http
