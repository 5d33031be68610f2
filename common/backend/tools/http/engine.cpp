/*
 * Keeps the routes in one tree per HTTP method and finds the chain of handlers for each request.
 * Groups gather middleware and a path prefix, and pass finished chains to Engine::add_route, which
 * stores them in the Tree. For a request, Engine::match looks for a route or a trailing-slash
 * redirect, and Engine::run carries out the result through the Context. A match holds pointers
 * into the tree, so the engine must outlive it. The tree has no lock: registration has to be
 * finished before requests are matched on other threads.
 */
#include "common/backend/tools/http/engine.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace tools::http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split(std::string_view path) {
  // The result has at least one segment, even for an empty path, and a trailing slash shows up as
  // an empty last segment. That is what keeps "/a" and "/a/" apart in the tree.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t i = 0;
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// Puts exactly one slash at the joint: "/api/" with "/user" and "/api" with "user" both give
// "/api/user". An empty rel returns the base unchanged, without adding a slash.
std::string join_paths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  bool base_slash = !out.empty() && out.back() == '/';
  bool rel_slash = rel.front() == '/';
  if (base_slash && rel_slash) {
    out.append(rel.substr(1));
  } else if (!base_slash && !rel_slash) {
    out.push_back('/');
    out.append(rel);
  } else {
    out.append(rel);
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

constexpr const char* kNotFoundBody = "404 page not found";

}  // namespace

// Nodes and routes are held by pointers or in maps, so their addresses stay the same while more
// routes are added. The marks pointers given to RouteOptions and the pointers in a RouteMatch
// depend on this.
struct Engine::Tree {
  struct Route {
    std::string pattern;
    HandlersChain chain;
    RouteMarks marks;
  };
  // One path segment. A node has at most one parameter child and one catch-all child, each with a
  // single name, so all patterns passing through it must agree on that name.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catchall;
    std::string catchall_name;
    std::unique_ptr<Route> route;
  };
  std::map<std::string, Node, std::less<>> roots;

  // Walks the pattern and creates the nodes it lacks. Conflicting names, a catch-all before the
  // end and a duplicate route throw std::invalid_argument, so a mistake shows at registration and
  // not during a request.
  Route* add(const std::string& method, const std::string& pattern, HandlersChain chain, RouteMarks marks) {
    Node* n = &roots[method];
    auto segs = split(pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (!s.empty() && s.front() == ':') {
        std::string name(s.substr(1));
        if (name.empty()) throw std::invalid_argument("http: empty parameter name in " + pattern);
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->param_name = name;
        } else if (n->param_name != name) {
          throw std::invalid_argument(
              fmt::format("http: ':{}' in {} conflicts with ':{}'", name, pattern, n->param_name));
        }
        n = n->param.get();
      } else if (!s.empty() && s.front() == '*') {
        if (i + 1 != segs.size()) throw std::invalid_argument("http: catch-all must end the path: " + pattern);
        std::string name(s.substr(1));
        if (!n->catchall) {
          n->catchall = std::make_unique<Node>();
          n->catchall_name = name;
        } else if (n->catchall_name != name) {
          throw std::invalid_argument("http: catch-all conflict in " + pattern);
        }
        n = n->catchall.get();
      } else {
        auto it = n->statics.find(s);
        if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    if (n->route) throw std::invalid_argument(fmt::format("http: route {} {} registered twice", method, pattern));
    n->route = std::make_unique<Route>(Route{pattern, std::move(chain), marks});
    return n->route.get();
  }

  using Found = std::vector<std::pair<std::string_view, std::string>>;

  // Tries the fixed text first, then the parameter, then the catch-all, and backs up when a branch
  // leads nowhere. With "/user/new" and "/user/:id/edit", the path "/user/new/edit" first enters
  // "new", finds no "edit" there, and then matches with id = "new".
  static const Route* match(const Node* n, const std::vector<std::string_view>& segs, std::size_t i, Found& found) {
    if (i == segs.size()) return n->route.get();
    std::string_view s = segs[i];
    if (auto it = n->statics.find(s); it != n->statics.end()) {
      if (auto* r = match(it->second.get(), segs, i + 1, found)) return r;
    }
    // A parameter needs some text: "/user/" does not match "/user/:id".
    if (n->param && !s.empty()) {
      found.emplace_back(n->param_name, std::string(s));
      if (auto* r = match(n->param.get(), segs, i + 1, found)) return r;
      // Takes back the value of the failed branch, or it would appear among the parameters of the
      // route found later.
      found.pop_back();
    }
    if (n->catchall && n->catchall->route) {
      std::string rest;
      for (std::size_t k = i; k < segs.size(); ++k) {
        rest.push_back('/');
        rest.append(segs[k]);
      }
      found.emplace_back(n->catchall_name, std::move(rest));
      return n->catchall->route.get();
    }
    return nullptr;
  }

  // Parameters are written to out only after a full match. Callers that need just the route or its
  // marks pass null.
  const Route* find(std::string_view method, std::string_view path, Params* out) const {
    auto it = roots.find(method);
    if (it == roots.end()) return nullptr;
    auto segs = split(path);
    Found found;
    const Route* r = match(&it->second, segs, 0, found);
    if (r && out) {
      for (auto& [k, v] : found) out->add(std::string(k), std::move(v));
    }
    return r;
  }
};

// ---- RouterGroup

RouterGroup& RouterGroup::use(Handler h) {
  handlers_.push_back(std::move(h));
  return *this;
}

RouterGroup& RouterGroup::use(HandlersChain hs) {
  for (auto& h : hs) handlers_.push_back(std::move(h));
  return *this;
}

// Returns a copy with the group's own middleware first. Groups and routes take that copy when they
// are created, so a later use() does not reach those that already exist.
HandlersChain RouterGroup::combine(HandlersChain more) const {
  HandlersChain all = handlers_;
  for (auto& h : more) all.push_back(std::move(h));
  return all;
}

std::string RouterGroup::absolute(std::string_view relative) const { return join_paths(base_, relative); }

RouterGroup& RouterGroup::group(std::string_view relative, HandlersChain handlers) {
  engine_->groups_.push_back(
      RouterGroup(engine_, absolute(relative), combine(std::move(handlers)), inline_, body_limit_));
  return engine_->groups_.back();
}

RouteOptions RouterGroup::handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  RouteOptions o;
  // The returned pointer lets the RouteOptions change the marks of a route that is already in the
  // tree.
  o.marks_.push_back(engine_->add_route(std::string(method), absolute(relative), combine(std::move(handlers)),
                                        RouteMarks{inline_, body_limit_}));
  return o;
}

RouteOptions RouterGroup::any(std::string_view p, HandlersChain h) {
  RouteOptions all;
  // The tree is looked up by exact method, so the route is registered once for each one, and the
  // options returned cover them all.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    auto o = handle(m, p, h);
    all.marks_.insert(all.marks_.end(), o.marks_.begin(), o.marks_.end());
  }
  return all;
}

void RouterGroup::static_dir(std::string_view relative, std::filesystem::path root, bool no_cache) {
  std::string pattern = absolute(relative);
  if (pattern.back() != '/') pattern.push_back('/');
  pattern += "*filepath";
  Handler serve = [root = std::move(root), no_cache](Context& c) {
    // A NUL or an encoded slash or backslash in the path names no file of the folder (and would make
    // the file opened differ from the name checked).
    std::string_view raw = c.request().raw_path;
    auto has = [&](std::string_view enc) {
      for (std::size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 1)) {
        // Compares the three characters at each percent sign without regard to case, so "%2F" and
        // "%2f" are both found. The decoded parameter no longer shows whether a slash was encoded,
        // hence the look at the raw path.
        if (message::iequals(raw.substr(i, 3), enc)) return true;
      }
      return false;
    };
    if (c.param("filepath").find('\0') != std::string_view::npos || has("%2f") || has("%5c") || has("%00")) {
      c.text(404, kNotFoundBody);
      return;
    }
    std::string clean = message::clean_path(c.param("filepath"));
    if (no_cache) {
      c.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
      c.set_header("Pragma", "no-cache");
      c.set_header("Expires", "0");
    }
    // A path that ends in a slash names a folder; there is no listing or index page.
    if (clean.back() == '/') {
      c.text(404, kNotFoundBody);
      return;
    }
    // The leading slash has to go: joining root with an absolute path would discard root and open
    // the path from the top of the file system.
    c.file(root / clean.substr(1));
  };
  // HEAD needs its own registration, because a lookup does not fall back to GET.
  engine_->add_route("GET", pattern, combine({serve}), RouteMarks{inline_, body_limit_});
  engine_->add_route("HEAD", pattern, combine({serve}), RouteMarks{inline_, body_limit_});
}

// ---- Engine

Engine::Engine() : RouterGroup(this, "/", {}), tree_(std::make_unique<Tree>()) {}
Engine::~Engine() = default;

RouteMarks* Engine::add_route(std::string method, std::string path, HandlersChain chain, RouteMarks marks) {
  listing_.push_back(method + " " + path);
  return &tree_->add(method, path, std::move(chain), marks)->marks;
}

void Engine::no_route(HandlersChain handlers, bool run_inline) {
  no_route_ = std::move(handlers);
  // An engine that runs inline by default keeps doing so here, even when run_inline is false.
  no_route_inline_ = run_inline || inline_;
}

std::vector<std::string> Engine::routes() const { return listing_; }

RouteMatch Engine::match(const Request& req) const {
  RouteMatch m;
  if (const auto* r = tree_->find(req.method, req.path, &m.params)) {
    m.kind = RouteMatch::Kind::route;
    m.run_inline = r->marks.run_inline;
    m.chain = &r->chain;
    m.gate = r->marks.gate.get();
    m.pattern = &r->pattern;
    return m;
  }
  // Only a redirect or the no-route chain is left, and neither uses path parameters.
  m.params.clear();
  if (redirect_trailing_slash_ && req.method != "CONNECT" && req.path != "/") {
    bool has_slash = req.path.size() > 1 && req.path.back() == '/';
    // "/users/" tries "/users", and "/users" tries "/users/". The redirect is offered only if the
    // other form has a route for the same method, so it does not lead to a 404.
    std::string alt = has_slash ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    if (tree_->find(req.method, alt, nullptr) != nullptr) {
      m.kind = RouteMatch::Kind::redirect;
      // run() writes the redirect itself and calls no handler, so nothing can block the thread.
      m.run_inline = true;
      return m;
    }
  }
  m.run_inline = no_route_inline_;
  return m;
}

// Looks the route up by method and path alone, so the limit can be known without running any
// handler. Without a route the engine's own limit applies.
std::size_t Engine::body_limit_of(std::string_view method, std::string_view path) const {
  if (const auto* r = tree_->find(method, path, nullptr)) return r->marks.body_limit;
  return body_limit_;
}

bool Engine::has_gate(std::string_view method, std::string_view path) const {
  const auto* r = tree_->find(method, path, nullptr);
  return r && r->marks.gate;
}

void Engine::run(Context& c, RouteMatch m) {
  Request& req = c.request();
  if (m.kind == RouteMatch::Kind::route) {
    c.mutable_params() = std::move(m.params);
    c.set_route(m.chain, *m.pattern);
    c.next();
    return;
  }
  if (m.kind == RouteMatch::Kind::redirect) {
    bool has_slash = req.path.size() > 1 && req.path.back() == '/';
    // The raw path keeps its percent encoding, so Location stays a valid URL; the query is carried
    // over: "/users/?p=2" becomes "/users?p=2".
    std::string raw = req.raw_path.empty() ? req.path : req.raw_path;
    std::string loc = has_slash ? raw.substr(0, raw.size() - 1) : raw + "/";
    if (!req.raw_query.empty()) loc += "?" + req.raw_query;
    // 307 makes the client repeat the same method and body, whereas after a 301 many clients turn
    // a POST into a GET.
    int code = req.method == "GET" ? 301 : 307;
    c.redirect(code, loc);
    if (req.method == "GET" || req.method == "HEAD") {
      c.response().headers.set("Content-Type", "text/html; charset=utf-8");
      c.response().body = fmt::format("<a href=\"{}\">{}</a>.\n\n", loc, status_text(code));
    }
    return;
  }
  // No route: the engine-wide middleware, then the no-route handlers, then the plain 404.
  std::call_once(no_route_once_, [this] {
    // Built once, at the first request without a route, and then shared by all threads. Middleware
    // and no-route handlers added after that moment do not take part in it.
    all_no_route_ = handlers_;
    for (const auto& h : no_route_) all_no_route_.push_back(h);
  });
  c.set_route(&all_no_route_, "");
  // Set before the chain runs, so that middleware sees 404 and a handler can still change it.
  c.status(404);
  c.next();
  // The plain text is added only if no step has answered and the status is still 404.
  if (!c.written() && c.response().status == 404) c.text(404, kNotFoundBody);
  // Detaches the context from the shared chain, so a later next() finds nothing to run.
  c.set_route(nullptr, "");
}

}  // namespace tools::http
