#include "router/router.h"

#include <algorithm>
#include <utility>

#include "url/url.h"

namespace ostrel::router {

namespace {

// A pattern is literal text and "{name}" parameters; a parameter takes the
// text up to the next '/' or the end of the path.
struct Piece {
  bool param = false;
  std::string text;  // literal bytes, or the parameter's name
};

// What a route, a mount or a fallback hands the request to.
struct Target {
  Handler handler;
  QuickHandler quick;  // may be empty
};

struct Route {
  std::string method;
  std::vector<Piece> pieces;
  Target target;
};

struct Mount {
  std::string prefix;
  Target target;
};

std::vector<Piece> compile(std::string_view pattern) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        out.push_back({true, std::string(pattern.substr(i + 1, close - i - 1))});
        i = close + 1;
        continue;
      }
    }
    std::size_t next = pattern.find('{', i + 1);
    if (next == std::string_view::npos) next = pattern.size();
    if (!out.empty() && !out.back().param) {
      out.back().text.append(pattern.substr(i, next - i));
    } else {
      out.push_back({false, std::string(pattern.substr(i, next - i))});
    }
    i = next;
  }
  return out;
}

// Whole-path match; on success the parameters are appended to params.
bool matches(const std::vector<Piece>& pieces, std::string_view path,
             std::vector<std::pair<std::string, std::string>>* params) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (!p.param) {
      if (path.substr(pos, p.text.size()) != p.text) return false;
      pos += p.text.size();
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // Empty is allowed only when more path follows the segment.
    if (end == pos && end == path.size()) return false;
    if (params) params->emplace_back(p.text, std::string(path.substr(pos, end - pos)));
    pos = end;
  }
  return pos == path.size();
}

// Orders candidate patterns: literal bytes before a parameter at the first
// place where they differ, so "/a/b" wins over "/a/{x}".
bool moreSpecific(const std::vector<Piece>& a, const std::vector<Piece>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].param != b[i].param) return !a[i].param;
    if (!a[i].param && a[i].text.size() != b[i].text.size()) return a[i].text.size() > b[i].text.size();
  }
  return false;
}

}  // namespace

std::string routingPath(std::string_view rawPath, std::string_view decodedPath) {
  // Equal texts give the same answer either way, without escaping.
  std::string out(rawPath == decodedPath || url::escapePath(decodedPath) != rawPath ? rawPath : decodedPath);
  if (out.empty()) out = "/";
  return out;
}

bool knownMethod(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

struct Router::Impl {
  std::vector<Middleware> middlewares;
  std::vector<Route> routes;
  std::vector<Mount> mounts;
  Target notFound;
  Target methodNotAllowed;

  const Target& pick(http::Request& r) const;
  /// The handler that takes r on: where the quick side stopped, else picked.
  const Handler& next(http::Request& r) const {
    if (r.resume) return *std::exchange(r.resume, nullptr);
    return pick(r).handler;
  }
  bool quick(http::ResponseWriter& w, http::Request& r) const;
};

namespace {

void write404(http::ResponseWriter& w) {
  w.writeHeader(404);
  w.write("404 page not found\n");
}

boost::asio::awaitable<void> plain404(http::ResponseWriter& w, http::Request&) {
  write404(w);
  co_return;
}

bool quick404(http::ResponseWriter& w, http::Request&) {
  write404(w);
  return true;
}

}  // namespace

const Target& Router::Impl::pick(http::Request& r) const {
  // The server leaves routePath empty; a mount always hands on a non-empty rest.
  if (r.routePath.empty()) r.routePath = routingPath(r.rawPath, r.path);
  if (!knownMethod(r.method)) return methodNotAllowed;
  const std::string& path = r.routePath;
  const Route* best = nullptr;
  bool otherMethod = false;
  for (const Route& rt : routes) {
    if (!matches(rt.pieces, path, nullptr)) continue;
    if (rt.method != r.method) {
      otherMethod = true;
      continue;
    }
    if (!best || moreSpecific(rt.pieces, best->pieces)) best = &rt;
  }
  if (best) {
    matches(best->pieces, path, &r.params);
    return best->target;
  }
  if (otherMethod) return methodNotAllowed;
  const Mount* m = nullptr;
  for (const Mount& mt : mounts) {
    std::string_view p(path);
    if (p.substr(0, mt.prefix.size()) != mt.prefix) continue;
    std::string_view rest = p.substr(mt.prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    if (!m || mt.prefix.size() > m->prefix.size()) m = &mt;
  }
  if (!m) return notFound;
  if (m->prefix.size() == path.size()) {
    r.routePath = "/";
  } else {
    r.routePath.erase(0, m->prefix.size());
  }
  return m->target;
}

bool Router::Impl::quick(http::ResponseWriter& w, http::Request& r) const {
  const Target& t = pick(r);
  if (t.quick && t.quick(w, r)) return true;
  // A mounted router's quick side may have stopped further on.
  if (!r.resume) r.resume = &t.handler;
  return false;
}

Router::Router() : impl_(std::make_shared<Impl>()) {
  impl_->notFound = {plain404, quick404};
  impl_->methodNotAllowed = {plain404, quick404};
}

void Router::use(Middleware m) { impl_->middlewares.push_back(std::move(m)); }
void Router::notFound(Handler h, QuickHandler quick) { impl_->notFound = {std::move(h), std::move(quick)}; }
void Router::methodNotAllowed(Handler h, QuickHandler quick) {
  impl_->methodNotAllowed = {std::move(h), std::move(quick)};
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h, QuickHandler quick) {
  impl_->routes.push_back({std::string(method), compile(pattern), {std::move(h), std::move(quick)}});
}

void Router::mount(std::string_view prefix, Handler h, QuickHandler quick) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") p.clear();
  impl_->mounts.push_back({std::move(p), {std::move(h), std::move(quick)}});
}

const Handler& Router::pick(http::Request& r) const { return impl_->next(r); }

QuickHandler Router::quick() {
  const Impl* impl = impl_.get();
  return [impl](http::ResponseWriter& w, http::Request& r) { return impl->middlewares.empty() && impl->quick(w, r); };
}

bool Router::answerQuick(http::ResponseWriter& w, http::Request& r) const { return impl_->quick(w, r); }

Handler Router::handler() {
  const Impl* impl = impl_.get();
  Handler h = [impl](http::ResponseWriter& w, http::Request& r) { return impl->next(r)(w, r); };
  for (auto it = impl_->middlewares.rbegin(); it != impl_->middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace ostrel::router
