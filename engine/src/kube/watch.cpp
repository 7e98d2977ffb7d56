// The watcher: lists a collection page by page, then follows its watch stream from the
// list's resourceVersion, listing again when the server says that position is gone. Every
// cycle that makes no progress is paced as Kubernetes' own reflector paces its failures.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <random>
#include <unordered_set>

#include "kube/client.h"
#include "kube/readers.h"

namespace tolvane::kube {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPageSize = 500;
// The server ends each watch before the client's 295 s read time-out would.
constexpr int kWatchSeconds = 290;

const json::object* object_of(const json::value* v) { return v != nullptr ? v->if_object() : nullptr; }

std::string text_at(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return {};
  const auto* v = obj->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string resource_version_of(const json::value& v) {
  const auto* obj = v.if_object();
  return obj != nullptr ? text_at(object_of(obj->if_contains("metadata")), "resourceVersion") : std::string();
}

bool is_gone(const ApiError& e) { return e.code == 410; }

// Whether `to` is a later resourceVersion than `from`. Versions are opaque to clients, but
// every API server hands out decimal counters: those are compared as numbers, so that a stale
// event is not taken for progress nor moves the position back. Any other change counts.
bool moves_forward(const std::string& from, const std::string& to) {
  if (to.empty()) return false;
  auto decimal = [](std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!decimal(from) || !decimal(to)) return to != from;
  auto digits = [](std::string_view v) {
    const auto first = v.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : v.substr(first);
  };
  const std::string_view a = digits(from), b = digits(to);
  return b.size() != a.size() ? b.size() > a.size() : b > a;
}

// A Status that says the watched position is no longer kept.
bool is_gone_status(const json::object* status) {
  if (status == nullptr) return false;
  const auto* code = status->if_contains("code");
  if (code != nullptr && code->is_int64() && code->get_int64() == 410) return true;
  const std::string reason = text_at(status, "reason");
  return reason == "Expired" || reason == "Gone";
}

// Whether the task has been cancelled. (Taken from the state found at the start of a step:
// once cancelled, any further co_await would throw before the step could tidy up.)
bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

WatchEvent event_of(WatchEvent::Type type, json::value object = nullptr) {
  WatchEvent e;
  e.type = type;
  e.object = std::move(object);
  return e;
}

}  // namespace

WatchLine read_watch_line(std::string_view text) {
  WatchLine out;
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 1000;  // objects of custom resources nest deeply, as in lists
  json::value parsed = json::parse(text, ec, json::storage_ptr(), options);
  auto* line = parsed.if_object();
  if (ec || line == nullptr) {
    out.message = "the server sent a line that is not a JSON object";
    return out;
  }
  const std::string type = text_at(line, "type");
  json::value* object = line->if_contains("object");
  if (type == "ERROR") {
    if (is_gone_status(object_of(object))) {
      out.kind = WatchLine::Kind::gone;
      return out;
    }
    out.message = text_at(object_of(object), "message");
    if (out.message.empty()) out.message = "the server reported an error";
    return out;
  }
  if (object == nullptr || !object->is_object() ||
      (type != "ADDED" && type != "MODIFIED" && type != "DELETED" && type != "BOOKMARK")) {
    out.message = "the server sent an event of unknown shape (type \"" + type + "\")";
    return out;
  }
  out.resource_version = resource_version_of(*object);
  if (type == "BOOKMARK") {
    out.kind = WatchLine::Kind::bookmark;
    return out;
  }
  out.kind = WatchLine::Kind::event;
  out.event = event_of(type == "DELETED" ? WatchEvent::Type::remove : WatchEvent::Type::apply, std::move(*object));
  return out;
}

struct Watcher::State {
  enum class Step { list_start, list_page, watch_open, watch_read };

  State(Client c, std::string p, ListParams params)
      : client(std::move(c)),
        path(std::move(p)),
        label_selector(std::move(params.label_selector)),
        field_selector(std::move(params.field_selector)),
        random(std::random_device{}()) {}

  Client client;
  std::string path;
  std::string label_selector;
  std::string field_selector;

  Step step = Step::list_start;
  std::string resource_version;
  std::string continue_token;
  std::unordered_set<std::string> tokens_seen;  // of the list under way: a token seen again loops
  // The next list is asked whole, in one answer: paging failed (an expired or a repeated
  // continue token), and a list without a limit needs no token. Once only: a collection
  // too large for one answer (a proxy's limit, a body bound) lists by pages again after.
  bool list_whole = false;
  std::deque<WatchEvent> ready;          // events of a list page not yet handed out
  std::optional<http::Response> stream;  // the open watch

  WatchBackoff pacing;
  // The pause after the next failure. It doubles with every failure until
  // none has come for pacing.reset_after: a server that fails now and then, or a proxy that cuts
  // every watch at once, is asked ever more rarely, not every first pause.
  std::chrono::milliseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  std::optional<std::chrono::milliseconds> pause;  // owed before the next request
  // When the open watch's request went out: a proxy may hold a quiet watch's headers until it
  // cuts it, so their arrival says nothing about how long the watch was open.
  std::chrono::steady_clock::time_point watch_started{};
  bool watch_progressed = false;  // the open watch has moved the position forward
  std::mt19937 random;

  ListParams selectors() const {
    ListParams p;
    p.label_selector = label_selector;
    p.field_selector = field_selector;
    return p;
  }

  std::string watch_path() const {
    std::string out = path + "?watch=1&allowWatchBookmarks=true";
    if (!resource_version.empty()) out += "&resourceVersion=" + escape(resource_version);
    out += "&timeoutSeconds=" + std::to_string(kWatchSeconds);
    if (!label_selector.empty()) out += "&labelSelector=" + escape(label_selector);
    if (!field_selector.empty()) out += "&fieldSelector=" + escape(field_selector);
    return out;
  }

  // A failure: the next call first waits the back-off's pause.
  void back_off() {
    const auto now = std::chrono::steady_clock::now();
    if (!last_failure || now - *last_failure >= pacing.reset_after) {
      backoff = pacing.first;
    }
    last_failure = now;
    // Between the back-off and twice it, so that watches that failed together come back apart.
    std::uniform_real_distribution<double> spread(1.0, 2.0);
    pause = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(backoff.count()) * spread(random)));
    backoff = std::min(backoff * 2, pacing.max);
  }

  static WatchEvent error_event(std::string message) {
    WatchEvent e;
    e.type = WatchEvent::Type::error;
    e.error = std::move(message);
    return e;
  }

  // An error event after a failure.
  WatchEvent failed(std::string message) {
    back_off();
    return error_event(std::move(message));
  }

  // The open watch ended so soon, without progress, that something between (a server, a
  // proxy) ends every watch: reopening at once would loop.
  bool ended_at_once() const {
    return !watch_progressed && std::chrono::steady_clock::now() - watch_started < pacing.short_watch;
  }

  void close_stream() { stream.reset(); }

  void drop_stream() {
    close_stream();
    step = Step::watch_open;
  }

  // Paging failed: after the pause, the list starts again and is asked whole.
  void list_whole_after_pause() {
    back_off();
    list_whole = true;
    step = Step::list_start;
  }

  // One page of the list into `ready`. An error event, or nullopt when the page was taken.
  Task<std::optional<WatchEvent>> list_page() {
    ListParams params = selectors();
    if (!list_whole) params.limit = kPageSize;
    params.continue_token = continue_token;
    auto cs = co_await asio::this_coro::cancellation_state;
    auto page = co_await client.list(path, std::move(params));
    if (cancelled(cs)) throw_aborted();
    if (!page) {
      if (is_gone(page.error()) && !continue_token.empty()) {
        list_whole_after_pause();  // the continue token expired, as Kubernetes' pager does
        co_return std::nullopt;
      }
      list_whole = false;
      co_return failed("list " + path + ": " + page.error().message);
    }
    auto* list = page->if_object();
    const auto* meta = list != nullptr ? object_of(list->if_contains("metadata")) : nullptr;
    std::string next_token = text_at(meta, "continue");
    if (!next_token.empty() && !tokens_seen.insert(next_token).second) {
      list_whole_after_pause();
      co_return error_event("list " + path + ": the server repeated its continue token");
    }
    if (list != nullptr) {
      if (auto* items = list->if_contains("items"); items != nullptr && items->is_array()) {
        for (auto& item : items->get_array())
          ready.push_back(event_of(WatchEvent::Type::init_apply, std::move(item)));
      }
      resource_version = text_at(meta, "resourceVersion");
    }
    continue_token = std::move(next_token);
    if (continue_token.empty()) {
      ready.push_back(event_of(WatchEvent::Type::init_done));
      list_whole = false;
      step = Step::watch_open;
    }
    co_return std::nullopt;
  }

  Task<std::optional<WatchEvent>> open_watch() {
    auto cs = co_await asio::this_coro::cancellation_state;
    watch_started = std::chrono::steady_clock::now();
    watch_progressed = false;
    auto opened = co_await client.open_stream(watch_path());
    if (cancelled(cs)) throw_aborted();
    if (!opened) {
      if (is_gone(opened.error())) {
        back_off();  // one list per pause, however often the server says so
        step = Step::list_start;
        co_return std::nullopt;
      }
      co_return failed("watch " + path + ": " + opened.error().message);
    }
    close_stream();
    stream.emplace(std::move(*opened));
    step = Step::watch_read;
    co_return std::nullopt;
  }

  // Reads watch lines until one gives an event (or the stream ends or fails).
  Task<std::optional<WatchEvent>> read_watch() {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      std::optional<Result<std::optional<std::string>>> line;
      try {
        line.emplace(co_await stream->read_line());
      } catch (...) {
        drop_stream();  // a cancelled read may have left half a line behind
        throw;
      }
      if (cancelled(cs)) {
        drop_stream();
        throw_aborted();
      }
      if (!*line) {
        if (stream->line_too_long()) {
          drop_stream();
          co_return failed("watch " + path + ": the server sent a line longer than " +
                           std::to_string(http::Response::kMaxLine) + " bytes");
        }
        // A watch cut after a while (a proxy's read limit on a quiet watch) opens again at once
        // from where it was, so that changes keep coming on time; one cut at once without
        // progress waits the back-off.
        if (ended_at_once()) back_off();
        drop_stream();
        co_return error_event("watch " + path + ": " + line->error().message);
      }
      if (!**line) {  // the server's own end, paced the same way
        if (ended_at_once()) back_off();
        drop_stream();
        co_return std::nullopt;
      }
      const std::string& text = ***line;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto event = take_line(text);
      if (event || step != Step::watch_read) co_return event;
    }
  }

  // One line of the watch stream: an event to hand out, or nullopt (a bookmark, or a lost
  // position that makes the next call list again).
  std::optional<WatchEvent> take_line(std::string_view text) {
    WatchLine line = read_watch_line(text);
    switch (line.kind) {
      case WatchLine::Kind::gone:
        back_off();
        close_stream();
        step = Step::list_start;
        return std::nullopt;
      case WatchLine::Kind::failure:
        drop_stream();
        return failed("watch " + path + ": " + line.message);
      case WatchLine::Kind::bookmark:
      case WatchLine::Kind::event:
        break;
    }
    // Only a later position is progress; an event or bookmark at the same or an older one
    // leaves the position where it was (the next watch would replay from an older one).
    if (moves_forward(resource_version, line.resource_version)) {
      resource_version = std::move(line.resource_version);
      watch_progressed = true;
    }
    if (line.kind == WatchLine::Kind::bookmark) return std::nullopt;
    return std::move(line.event);
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

void Watcher::set_backoff(WatchBackoff backoff) { state_->pacing = backoff; }

Task<WatchEvent> Watcher::next() {
  State& st = *state_;
  for (;;) {
    if (!st.ready.empty()) {
      WatchEvent e = std::move(st.ready.front());
      st.ready.pop_front();
      co_return e;
    }
    if (st.pause) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *st.pause);
      co_await timer.async_wait(asio::use_awaitable);  // a cancelled pause is still owed
      st.pause.reset();
    }
    std::optional<WatchEvent> event;
    switch (st.step) {
      case State::Step::list_start:
        st.continue_token.clear();
        st.tokens_seen.clear();
        st.close_stream();
        st.step = State::Step::list_page;
        co_return event_of(WatchEvent::Type::init);
      case State::Step::list_page:
        event = co_await st.list_page();
        break;
      case State::Step::watch_open:
        event = co_await st.open_watch();
        break;
      case State::Step::watch_read:
        event = co_await st.read_watch();
        break;
    }
    if (event) co_return std::move(*event);
  }
}

Watcher Client::watch(std::string path, ListParams params) const {
  return Watcher(std::make_unique<Watcher::State>(*this, std::move(path), std::move(params)));
}

}  // namespace tolvane::kube
