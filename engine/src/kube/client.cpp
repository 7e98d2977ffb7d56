// Requests to the Kubernetes API: credentials (static, token file, exec plugin), JSON bodies
// parsed as they arrive, paged lists, apply, discovery and streamed bodies.
#include "kube/client.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "kube/client_internal.h"
#include "util/base64.h"
#include "util/hop.h"
#include "util/strand.h"
#include "util/process.h"
#include "util/rfc3339.h"
#include "util/text.h"

// Sends requests to a Kubernetes API server with a credential attached and turns the answers into
// JSON, open streams or ApiError values. The Client methods pass a request and a shared
// Client::State to coroutines, which ask current_authorization for a header, the transport to use
// and a generation number. That number says which credential a request went out with, so a 401
// renews the credential only if nobody has done so already. State::mu guards the cached
// credentials and is not held across a co_await; exec_mu lets one plugin run at a time.
extern char** environ;

namespace tolvane::kube {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUserAgent = "tolvane-kubernetes/0.0.4";
// A list of many thousands of objects runs to hundreds of megabytes; beyond this it is refused.
constexpr std::size_t kMaxJsonBody = std::size_t{1} << 30;
// Bounds the body read for an error message. If that read fails, the error is built from the
// status alone.
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;
// Counted in bytes, so the cut goes through utf8_head to keep the last character whole.
constexpr std::size_t kMaxErrorLine = 300;
// Once the last reading is this old, the next request reads the file again, so a rotated token is
// normally picked up without a 401 first.
constexpr auto kTokenFileMaxAge = 1min;
// A plugin may wait for a sign-in in the browser; one that never ends must not block every request.
constexpr auto kExecTimeout = 5min;
// The part of a failed plugin's error output that reaches the message. drain_errors keeps four
// times as much and run_plugin cuts it down.
constexpr std::size_t kStderrTail = 1024;
// A credential is a few kilobytes; a plugin that prints without end is stopped at this.
constexpr std::size_t kMaxPluginOutput = std::size_t{1} << 20;

// Called for the timer and again for the time-out message. With the test hook, text that is not a
// number gives 0, and the run times out at once.
std::chrono::milliseconds exec_timeout() {
#ifdef TOLVANE_TEST_HOOKS
  if (const char* ms = std::getenv("TOLVANE_TEST_EXEC_PLUGIN_TIMEOUT_MS"); ms != nullptr && *ms != '\0')
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  return kExecTimeout;
}

// A code of 0 marks failures with no HTTP status to report, such as a credential or connection
// error.
ApiError api_error(std::string message, unsigned code = 0, std::string reason = {}) {
  ApiError e;
  e.message = std::move(message);
  e.code = code;
  e.reason = std::move(reason);
  return e;
}

ApiError api_error(const Error& e) { return api_error(e.message); }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Header names compare without regard to case. The sizes are checked first because this form of
// std::equal reads as many characters from name as n has, and the casts are needed because
// std::tolower is undefined for negative values.
bool has_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// The server prefix and the fixed headers; `authorization` empty: none.
void prepare(const Client::State& st, http::Request& request, const std::string& authorization) {
  // Until here the url is only a path. The prefix is added on each call, so a request must pass
  // through prepare once; a second pass would put the server in front twice.
  request.url.insert(0, st.config.server);
  if (!has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/json");
  if (!has_header(request.headers, "User-Agent")) request.headers.emplace_back("User-Agent", kUserAgent);
  // An Authorization header set by the caller wins over the configured credential, on the retry
  // after a 401 too.
  if (!authorization.empty() && !has_header(request.headers, "Authorization")) {
    request.headers.emplace_back("Authorization", authorization);
  }
}

// The end of a text cut back to a character boundary.
std::string_view utf8_tail(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // The cut may fall inside a character, so the start moves forward past continuation bytes. For
  // "aé€" (1+2+3 bytes) and max 4, start is 2, the second byte of é; it moves to 3 and the result
  // is "€", shorter than max but whole.
  std::size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

std::string_view utf8_head(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte left out. If it is a continuation byte, the cut splits a character
  // and end steps back to that character's first byte: "a€" with max 2 gives end 1 and the result
  // "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// ---- credentials ----

std::string read_token_file(const std::string& path, Error& failure) {
  // An empty result can mean an empty file or a failed read; only failure.message tells them
  // apart. Trimming drops the newline that usually ends such a file and would otherwise land in
  // the header.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure = error("read tokenFile " + path + ": " + std::generic_category().message(errno));
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return std::string(util::trim(s.str()));
}

// A token file wins over a fixed token, and that over a user name and password. The lock stays
// held while the file is read, so requests arriving together cause one read and then share its
// result.
ApiResult<Authorization> static_authorization(Client::State& st, bool refresh, std::uint64_t failed) {
  const Credentials& creds = st.config.credentials;
  std::lock_guard lock(st.mu);
  std::string header;
  if (!creds.token_file.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // `failed` is the generation the server refused, 0 when the caller knows none. If two requests
    // sent with generation 3 both get a 401, the first reads the file and may move to 4; the
    // second then sees 3 != 4 and takes the new token without forcing another read.
    const bool forced = refresh && (failed == 0 || failed == st.generation);
    if (forced || !st.file_read_at || now - *st.file_read_at >= kTokenFileMaxAge) {
      Error failure;
      std::string token = read_token_file(creds.token_file, failure);
      if (failure.message.empty()) {
        // The generation moves only when the token differs. send_request relies on this to see
        // that a forced read brought nothing new and that a retry would be pointless.
        if (token != st.file_token) {
          st.file_token = std::move(token);
          ++st.generation;
        }
      } else if (!st.file_read_at) {
        // Never read: nothing to fall back on. Later failures keep the last token, since a
        // token file is often replaced by a rename and may be missing for a moment.
        return api_error(failure);
      }
      // Set after a failed re-read as well, so a missing file is tried again after
      // kTokenFileMaxAge and not on every request. A forced refresh still reads at once.
      st.file_read_at = now;
    }
    // An empty file leaves the header empty, and prepare then sends the request without
    // Authorization.
    if (!st.file_token.empty()) header = "Bearer " + st.file_token;
  } else if (!creds.token.empty()) {
    header = "Bearer " + creds.token;
  } else if (!creds.username.empty() || !creds.password.empty()) {
    header = "Basic " + util::base64_encode(creds.username + ":" + creds.password);
  }
  return Authorization{std::move(header), st.transport, st.generation};
}

// The exec credential when it is still good and no refresh of it is asked for. `seen`: the
// generation found.
std::optional<Authorization> cached_exec(Client::State& st, bool refresh, std::uint64_t failed,
                                         std::uint64_t& seen) {
  std::lock_guard lock(st.mu);
  // Filled in even when nothing is returned, since exec_authorization compares it with the
  // generation found after waiting for the lock.
  seen = st.generation;
  if (!st.exec_credential) return std::nullopt;
  // Same rule as for the token file: a refusal of an older generation does not discard the
  // credential that has since replaced it.
  if (refresh && (failed == 0 || failed == st.generation)) return std::nullopt;
  const auto& cred = *st.exec_credential;
  // A credential without an expiry is used until the server answers 401. One with an expiry is
  // good up to that very moment, with no margin.
  if (cred.expiry && std::chrono::system_clock::now() >= *cred.expiry) return std::nullopt;
  // A plugin that gave only a certificate yields an empty header; its identity then lies in the
  // transport, which holds the certificate. A plugin that gave only a token uses the client's
  // common transport.
  return Authorization{cred.token.empty() ? std::string() : "Bearer " + cred.token,
                       cred.transport ? *cred.transport : st.transport, st.generation};
}

// What a finished plugin run left: its output, its error output and how it ended.
struct PluginOutput {
  std::string out;
  std::string err;
  // Has no value when waiting failed, so run_plugin must look at failure before it reads this.
  std::optional<util::ExitStatus> status;
  std::string failure;  // reading or waiting failed
};

// The plugin's standard output, bounded: past the bound the plugin is killed, which also ends
// its error output and its wait.
Task<std::string> drain_output(util::PipeReader& reader, util::Process& proc, std::string& failure) {
  auto all = co_await reader.read_all(kMaxPluginOutput);
  if (!all) {
    failure = "printed " + all.error().message + " on its standard output";
    (void)proc.kill(SIGKILL);
    co_return std::string();
  }
  co_return std::move(*all);
}

// Only the end of the error output is ever shown.
Task<std::string> drain_errors(util::PipeReader& reader, std::string& failure) {
  // Keeping only a tail still reads the pipe to its end, so a plugin that writes a lot of error
  // output does not block on a full pipe.
  auto tail = co_await reader.read_tail(kStderrTail * 4);
  if (!tail) {
    failure = tail.error().message;
    co_return std::string();
  }
  co_return std::move(*tail);
}

// The failure goes out through the reference and not as an exception. An exception would make the
// && in collect cancel the two readers, and their output would be lost.
Task<std::optional<util::ExitStatus>> wait_for(util::Process& proc, std::string& failure) {
  auto status = co_await proc.wait();
  if (!status) {
    failure = status.error().message;
    co_return std::nullopt;
  }
  co_return *status;
}

// Reads both pipes to their end and reaps the child; nullopt when the time ran out. Runs on
// a strand of its own, as racing waits with awaitable operators needs.
Task<std::optional<PluginOutput>> collect(util::Process& proc, util::PipeReader& out, util::PipeReader& err) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, exec_timeout());
  // The three coroutines below hold references to these strings, so they must be declared outside
  // the expression and live until the race is over.
  std::string out_failure, err_failure, wait_failure;
  // Named steps: GCC 12 mishandles temporaries inside an expression that holds a co_await.
  auto finished = drain_output(out, proc, out_failure) && drain_errors(err, err_failure) && wait_for(proc, wait_failure);
  auto timeout = timer.async_wait(asio::use_awaitable);
  // Whichever side finishes first cancels the other. The result is a variant: index 0 holds the
  // outputs and the exit status, index 1 means that the timer fired. The child itself is killed by
  // run_plugin.
  auto race = std::move(finished) || std::move(timeout);
  auto ended = co_await std::move(race);
  if (ended.index() == 1) co_return std::nullopt;
  auto& [o, e, status] = std::get<0>(ended);
  PluginOutput output{std::move(o), std::move(e), std::move(status), {}};
  // The first failure in this order wins. Output past the bound comes first, so it is reported as
  // the cause and not hidden by what the kill brings about.
  for (auto* f : {&out_failure, &err_failure, &wait_failure}) {
    if (output.failure.empty()) output.failure = std::move(*f);
  }
  co_return output;
}

// Builds the request object the plugin finds in its environment. Without cluster data its spec is
// just {"interactive":false}, which matches the null standard input that run_plugin gives it.
std::string exec_info(const ExecConfig& exec, const json::value& cluster) {
  json::object spec;
  if (!cluster.is_null()) spec["cluster"] = cluster;
  spec["interactive"] = false;
  json::object info;
  info["apiVersion"] = exec.api_version;
  info["kind"] = "ExecCredential";
  info["spec"] = std::move(spec);
  return json::serialize(info);
}

// Our environment, then the plugin's own entries, then the request.
std::vector<std::string> plugin_environment(const ExecConfig& exec, const std::string& info) {
  // Names that are set again below are dropped from the inherited environment. With two entries of
  // one name, it would depend on the plugin which of them it sees.
  auto replaced = [&](std::string_view name) {
    if (name == "KUBERNETES_EXEC_INFO") return true;
    for (const auto& v : exec.env) {
      if (v.name == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts as a name in full, since find then returns npos and substr keeps
    // everything.
    if (!replaced(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  for (const auto& v : exec.env) env.push_back(v.name + "=" + v.value);
  env.push_back("KUBERNETES_EXEC_INFO=" + info);
  return env;
}

}  // namespace

// Turns the plugin's output into a credential or an error naming the plugin. Messages may quote
// the kind, the apiVersion or the timestamp, but not the token or the key, which must not end up
// in logs.
Result<PluginCredential> parse_credential(const ExecConfig& exec, std::string_view output) {
  const std::string what = "exec plugin " + in_quotes(exec.command);
  boost::system::error_code ec;
  json::value v = json::parse(output, ec);
  if (ec || !v.is_object()) {
    return error(what + " printed no ExecCredential" + (ec ? ": " + ec.message() : std::string()));
  }
  const auto& obj = v.get_object();
  // A missing or null member is no error and leaves `out` as it was. A required member that is
  // missing is caught afterwards, as its text is still empty: no kind gives `printed kind "", not
  // ExecCredential`.
  auto text = [&](const json::object& o, std::string_view key, std::string& out) -> Outcome {
    const auto* member = o.if_contains(key);
    if (member == nullptr || member->is_null()) return {};
    if (!member->is_string())
      return error(what + " printed an ExecCredential whose " + std::string(key) + " is not a string");
    out = std::string(member->get_string());
    return {};
  };
  std::string kind, api_version;
  if (auto ok = text(obj, "kind", kind); !ok) return ok.error();
  if (auto ok = text(obj, "apiVersion", api_version); !ok) return ok.error();
  if (kind != "ExecCredential")
    return error(what + " printed kind " + in_quotes(kind) + ", not ExecCredential");
  // The answer must carry exactly the version that exec_info sent; another version is refused even
  // if its fields would fit.
  if (api_version != exec.api_version) {
    return error(what + " answered with apiVersion " + in_quotes(api_version) + " where " +
                 in_quotes(exec.api_version) + " was asked for");
  }
  const auto* status = obj.if_contains("status");
  if (status == nullptr || !status->is_object())
    return error(what + " printed an ExecCredential without status");
  const auto& st = status->get_object();
  PluginCredential cred;
  std::string expiry;
  if (auto ok = text(st, "token", cred.token); !ok) return ok.error();
  if (auto ok = text(st, "clientCertificateData", cred.client_cert); !ok) return ok.error();
  if (auto ok = text(st, "clientKeyData", cred.client_key); !ok) return ok.error();
  if (auto ok = text(st, "expirationTimestamp", expiry); !ok) return ok.error();
  // True when just one of the two is present. After this check, testing the certificate alone is
  // enough, here and in exec_authorization.
  if (cred.client_cert.empty() != cred.client_key.empty()) {
    return error(what + " printed a client certificate without its key, or a key without its certificate");
  }
  if (cred.token.empty() && cred.client_cert.empty()) {
    return error(what + " printed neither a token nor a client certificate");
  }
  // Without a timestamp expiry stays unset, which cached_exec takes as no time limit. An
  // unreadable one is an error, so that it cannot pass for a credential without a limit.
  if (!expiry.empty()) {
    cred.expiry = util::parse_rfc3339(expiry);
    if (!cred.expiry) return error(what + " printed an invalid expirationTimestamp " + in_quotes(expiry));
  }
  return cred;
}

namespace {

Task<Result<PluginCredential>> run_plugin(const ExecConfig& exec, const json::value& cluster) {
  const std::string what = "exec plugin " + in_quotes(exec.command);
  util::SpawnOptions options;
  options.argv.push_back(exec.command);
  options.argv.insert(options.argv.end(), exec.args.begin(), exec.args.end());
  options.search_path = true;
  options.env = plugin_environment(exec, exec_info(exec, cluster));
  options.stdin_mode = util::Stdio::null;  // never a terminal: the plugin must not prompt
  options.label = what;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = util::Process::spawn(ex, options);
  if (!spawned) {
    const std::string& message = spawned.error().message;
    // A missing command is recognised by the system's ENOENT text at the end of the message. It
    // gets a plainer error with the configured install hint on a line of its own.
    if (message.ends_with(std::system_category().message(ENOENT))) {
      std::string text = what + ": command not found";
      if (std::string_view hint = util::trim(exec.install_hint); !hint.empty())
        text += "\n" + std::string(hint);
      co_return error(std::move(text));
    }
    co_return spawned.error();
  }
  util::Process& proc = *spawned;
  // Whatever happens here (time-out, cancellation), the child does not outlive the run.
  struct Killer {
    // The killer is declared after `spawned`, so it is destroyed first and this reference is still
    // valid in its destructor.
    util::Process& p;
    ~Killer() { (void)p.kill(SIGKILL); }
  } killer{proc};
  auto out = proc.take_stdout();
  auto err = proc.take_stderr();
  auto task = collect(proc, *out, *err);
  // collect holds references to proc and both pipes. They live in this coroutine's frame, which
  // stays suspended here until collect has ended.
  auto output = co_await util::hop(util::make_strand(ex), std::move(task));
  if (!output) {
    const auto limit = exec_timeout();
    co_return error(what + " did not finish within " +
                    (limit % 1s == 0ms ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"
                                       : std::to_string(limit.count()) + " ms"));
  }
  if (!output->failure.empty()) co_return error(what + ": " + output->failure);
  // The error output is used only when the plugin fails; after a successful run it is dropped.
  if (!output->status->success()) {
    std::string text = what + " failed (" + output->status->describe() + ")";
    std::string_view tail = util::trim(utf8_tail(output->err, kStderrTail));
    if (!tail.empty()) text += ": " + std::string(tail);
    co_return error(std::move(text));
  }
  co_return parse_credential(exec, output->out);
}

// Returns the cached credential or runs the plugin, one run at a time. Requests that had to wait
// share the outcome of the run they waited for, good or bad, instead of each starting another.
Task<ApiResult<Authorization>> exec_authorization(std::shared_ptr<Client::State> st, bool refresh,
                                                  std::uint64_t failed) {
  std::uint64_t seen = 0, now_seen = 0;
  if (auto cached = cached_exec(*st, refresh, failed, seen)) co_return std::move(*cached);
  std::uint64_t runs_before;
  {
    std::lock_guard lock(st->mu);
    // Must be read before waiting for exec_mu. If ten requests meet a failing plugin, each notes
    // 0; the first runs it and sets 1, and the others see 1 != 0 and return the stored failure
    // without nine more runs.
    runs_before = st->exec_runs;
  }
  // Held until this coroutine returns, so the new credential is stored before the next waiter
  // looks. Waiting suspends the coroutine and leaves the thread free, which matters as a run can
  // take minutes.
  auto guard = co_await st->exec_mu.lock();
  // Another request may have fetched a new credential while this one waited for the lock.
  if (auto cached = cached_exec(*st, false, 0, now_seen); cached && now_seen != seen) {
    // The second lookup does not ask for a refresh: a generation other than the one seen before
    // the wait is already the fresh credential.
    co_return std::move(*cached);
  }
  {
    std::lock_guard lock(st->mu);
    if (st->exec_runs != runs_before && st->exec_failure) co_return api_error(*st->exec_failure);
  }
  const ExecConfig& exec = *st->config.credentials.exec;
  auto cred = co_await run_plugin(exec, st->config.credentials.exec_cluster);
  {
    std::lock_guard lock(st->mu);
    // Counts failed runs too, since waiters detect a finished run by it. A success clears the
    // stored failure.
    ++st->exec_runs;
    st->exec_failure = cred ? std::nullopt : std::optional<std::string>(cred.error().message);
  }
  if (!cred) co_return api_error(cred.error());
  Client::State::ExecCredential fresh;
  fresh.token = std::move(cred->token);
  fresh.expiry = cred->expiry;
  if (!cred->client_cert.empty()) {
    // Starts from a copy of the configured options, so all other transport settings also hold for
    // the connection that uses the plugin's certificate.
    http::ClientOptions options = st->config.transport;
    options.tls.client_cert_pem = std::move(cred->client_cert);
    options.tls.client_key_pem = std::move(cred->client_key);
    auto transport = http::Client::create(std::move(options));
    // Returns before anything is stored: the generation and any earlier credential stay as they
    // were.
    if (!transport) co_return api_error(wrap("exec plugin " + in_quotes(exec.command), transport.error()));
    fresh.transport = std::move(*transport);
  }
  std::lock_guard lock(st->mu);
  ++st->generation;
  // Built before `fresh` is moved into the state, and under the same lock as the new generation,
  // so header, transport and number belong together.
  Authorization auth{fresh.token.empty() ? std::string() : "Bearer " + fresh.token,
                     fresh.transport ? *fresh.transport : st->transport, st->generation};
  st->exec_credential = std::move(fresh);
  co_return auth;
}

// ---- bodies ----

// The JSON body of a 2xx answer, parsed piece by piece as it arrives (no copy of the whole
// body is kept), or the error of any other answer.
Task<ApiResult<json::value>> read_json(http::Response& response) {
  const unsigned status = response.status();
  if (status < 200 || status > 299) {
    auto body = co_await response.read_all(kMaxErrorBody);
    co_return Client::error_from(status, body ? *body : std::string_view());
  }
  json::parse_options options;
  options.max_depth = 1000;  // schemas inside custom resource definitions nest deeply
  json::stream_parser parser({}, options);
  std::size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return api_error(piece.error());
    if (piece->empty()) break;
    // Checked before the piece is parsed, so the parser is not fed past the bound.
    total += piece->size();
    if (total > kMaxJsonBody) {
      co_return api_error("the server's answer exceeds " + std::to_string(kMaxJsonBody) + " bytes", status);
    }
    parser.write(piece->data(), piece->size(), ec);
    if (ec) co_return api_error("the server's answer is not JSON: " + ec.message(), status);
  }
  // An answer without a body, such as a 204, becomes JSON null. The parser would report it as
  // incomplete.
  if (total == 0) co_return json::value(nullptr);
  // Catches a body that ended in the middle of a value, which the writes alone accept.
  parser.finish(ec);
  if (ec) co_return api_error("the server's answer is not JSON: " + ec.message(), status);
  co_return parser.release();
}

// ---- requests ----

http::Request make_request(std::string method, std::string path, std::string content_type = {},
                           std::string body = {}) {
  http::Request request(std::move(method), std::move(path));
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

// Sends a request and, when the credential can change, tries once more after a 401. Any status
// comes back as a response, including a second 401; only credential and transport failures are
// errors.
Task<ApiResult<http::Response>> send_request(std::shared_ptr<Client::State> st, http::Request request) {
  const Credentials& creds = st->config.credentials;
  std::optional<http::Request> again;
  // The copy is made before prepare, so it still has the bare path and no old Authorization
  // header. With a fixed credential a retry could not help, and the body is not copied.
  if (creds.exec || !creds.token_file.empty()) again = request;
  auto auth = co_await current_authorization(st, false, 0);
  if (!auth) co_return std::move(auth).error();
  prepare(*st, request, auth->header);
  auto response = co_await auth->transport.send(std::move(request));
  if (!response) co_return api_error(response.error());
  if (response->status() != 401 || !again) co_return std::move(*response);
  // Passing the refused generation lets requests that failed together share one renewal.
  auto fresh = co_await current_authorization(st, true, auth->generation);
  if (!fresh) co_return std::move(fresh).error();
  // The renewal found the same credential, so the caller gets the first 401 with its body still
  // unread.
  if (fresh->generation == auth->generation) co_return std::move(*response);  // nothing new to try
  response->close();
  prepare(*st, *again, fresh->header);
  auto retried = co_await fresh->transport.send(std::move(*again));
  if (!retried) co_return api_error(retried.error());
  co_return std::move(*retried);
}

Task<ApiResult<json::value>> request_json(std::shared_ptr<Client::State> st, http::Request request) {
  auto response = co_await send_request(std::move(st), std::move(request));
  if (!response) co_return std::move(response).error();
  co_return co_await read_json(*response);
}

// Adds only the parameters that are set; a limit of 0 means none. "/api/v1/pods" with limit 500
// and resource version 7 gives "/api/v1/pods?limit=500&resourceVersion=7", and a path that already
// has a '?' is continued with '&'.
std::string with_query(std::string path, const ListParams& params) {
  char sep = path.find('?') == std::string::npos ? '?' : '&';
  auto add = [&](std::string_view key, std::string_view value) {
    path.push_back(sep);
    sep = '&';
    path.append(key).push_back('=');
    path += escape(value);
  };
  if (!params.label_selector.empty()) add("labelSelector", params.label_selector);
  if (!params.field_selector.empty()) add("fieldSelector", params.field_selector);
  if (params.limit != 0) add("limit", std::to_string(params.limit));
  if (!params.continue_token.empty()) add("continue", params.continue_token);
  if (!params.resource_version.empty()) add("resourceVersion", params.resource_version);
  return path;
}

Task<ApiResult<json::value>> list_page(std::shared_ptr<Client::State> st, std::string path,
                                       ListParams params) {
  http::Request request = make_request("GET", with_query(std::move(path), params));
  co_return co_await request_json(std::move(st), std::move(request));
}

// Any unexpected shape gives an empty token, which ends the paging.
std::string continue_of(const json::value& list) {
  const auto* obj = list.if_object();
  if (obj == nullptr) return {};
  const auto* meta = obj->if_contains("metadata");
  if (meta == nullptr || !meta->is_object()) return {};
  const auto* token = meta->get_object().if_contains("continue");
  return token != nullptr && token->is_string() ? std::string(token->get_string()) : std::string();
}

Task<ApiResult<json::value>> list_every_page(std::shared_ptr<Client::State> st, std::string path,
                                             ListParams params, std::uint32_t page_size) {
  // Replaces the caller's own limit. The other parameters, a continue token among them, apply to
  // the first page as given.
  params.limit = page_size;
  auto first = co_await list_page(st, path, params);
  if (!first) co_return std::move(first);
  json::value result = std::move(*first);
  std::string token = continue_of(result);
  if (token.empty()) co_return std::move(result);
  auto& obj = result.as_object();
  // Refers into `result`. Adding a key to obj later could move its members and leave this
  // reference dangling, so the code below only looks up and changes what is there.
  json::value& items = obj["items"];
  if (!items.is_array()) items = json::array();
  std::unordered_set<std::string> seen{token};
  // The resource version is left out on purpose: the API refuses it next to a continue token,
  // which already fixes the version being listed.
  ListParams next;
  next.label_selector = params.label_selector;
  next.field_selector = params.field_selector;
  next.limit = page_size;
  while (!token.empty()) {
    next.continue_token = token;
    auto page = co_await list_page(st, path, next);
    // A page that fails fails the whole call; the items gathered so far are dropped, so a caller
    // cannot take a partial list for a full one.
    if (!page) co_return std::move(page);
    if (auto* more = page->is_object() ? page->get_object().if_contains("items") : nullptr;
        more != nullptr && more->is_array()) {
      auto& all = items.get_array();
      auto& add = more->get_array();
      all.reserve(all.size() + add.size());
      for (auto& item : add) all.push_back(std::move(item));
    }
    // A token seen before in this list would page round the same loop for ever.
    std::string following = continue_of(*page);
    if (!following.empty() && !seen.insert(following).second)
      co_return api_error("list " + path + ": the server repeated its continue token");
    token = std::move(following);
  }
  if (auto* meta = obj.if_contains("metadata"); meta != nullptr && meta->is_object()) {
    // The metadata comes from the first page. These two members would say that more items follow,
    // although the joined list has them all.
    meta->get_object().erase("continue");
    meta->get_object().erase("remainingItemCount");
  }
  co_return std::move(result);
}

Task<ApiResult<http::Response>> stream(std::shared_ptr<Client::State> st, std::string path) {
  http::Request request = make_request("GET", std::move(path));
  request.read_timeout = http::Duration(0);
  request.total_timeout = http::Duration(0);
  auto response = co_await send_request(std::move(st), std::move(request));
  if (!response) co_return std::move(response);
  const unsigned status = response->status();
  // A caller receives only 2xx answers, with the body unread. For other statuses the body is read
  // here and becomes the error.
  if (status >= 200 && status <= 299) co_return std::move(response);
  auto body = co_await response->read_all(kMaxErrorBody);
  co_return Client::error_from(status, body ? *body : std::string_view());
}

Task<ApiResult<http::Request>> authorize_request(std::shared_ptr<Client::State> st, http::Request request,
                                                 bool refresh) {
  // The caller names no refused generation, hence 0, so refresh always forces a renewal here.
  auto auth = co_await current_authorization(st, refresh, 0);
  if (!auth) co_return std::move(auth).error();
  prepare(*st, request, auth->header);
  co_return std::move(request);
}

Task<ApiResult<http::Client>> transport_of(std::shared_ptr<Client::State> st) {
  // Goes through the credential because a plugin's certificate brings its own transport; the
  // common one would connect without it.
  auto auth = co_await current_authorization(std::move(st), false, 0);
  if (!auth) co_return std::move(auth).error();
  co_return std::move(auth->transport);
}

// The core group has no name and its own root: "v1" gives "/api/v1", while "apps/v1" gives
// "/apis/apps/v1".
std::string discovery_path(std::string_view group_version) {
  auto slash = group_version.find('/');
  if (slash == std::string_view::npos) return "/api/" + escape(group_version);
  return "/apis/" + escape(group_version.substr(0, slash)) + "/" + escape(group_version.substr(slash + 1));
}

}  // namespace

// A configured plugin wins over every other kind of credential. The state is taken by value, so it
// outlives a Client destroyed while the plugin runs.
Task<ApiResult<Authorization>> current_authorization(std::shared_ptr<Client::State> state, bool refresh,
                                                     std::uint64_t failed_generation) {
  if (state->config.credentials.exec)
    co_return co_await exec_authorization(state, refresh, failed_generation);
  co_return static_authorization(*state, refresh, failed_generation);
}

Result<Client> Client::create(Config config) {
  auto transport = http::Client::create(config.transport);
  if (!transport) return transport.error();
  return Client(std::make_shared<State>(std::move(config), std::move(*transport)));
}

const std::string& Client::server() const { return state_->config.server; }
const std::string& Client::default_namespace() const { return state_->config.default_namespace; }

// Like the methods below, this is not a coroutine itself: it hands a copy of the shared state to
// one, so the task does not depend on this Client staying alive.
Task<ApiResult<json::value>> Client::get(std::string path) const {
  return request_json(state_, make_request("GET", std::move(path)));
}

Task<ApiResult<json::value>> Client::list(std::string path, ListParams params) const {
  return list_page(state_, std::move(path), std::move(params));
}

Task<ApiResult<json::value>> Client::list_all(std::string path, ListParams params,
                                              std::uint32_t page_size) const {
  return list_every_page(state_, std::move(path), std::move(params), page_size);
}

Task<ApiResult<json::value>> Client::post(std::string path, json::value body) const {
  return request_json(state_,
                      make_request("POST", std::move(path), "application/json", json::serialize(body)));
}

Task<ApiResult<json::value>> Client::patch(std::string path, std::string content_type,
                                           std::string body) const {
  return request_json(state_,
                      make_request("PATCH", std::move(path), std::move(content_type), std::move(body)));
}

Task<ApiResult<json::value>> Client::apply(std::string path, std::string body, std::string field_manager,
                                           bool force) const {
  // The path may already carry a query, so the separator is chosen by looking. The body may be
  // JSON too, as JSON is valid YAML; force takes over fields that other managers own.
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += "fieldManager=" + escape(field_manager);
  if (force) path += "&force=true";
  return request_json(
      state_, make_request("PATCH", std::move(path), "application/apply-patch+yaml", std::move(body)));
}

Task<ApiResult<json::value>> Client::remove(std::string path, json::value options) const {
  // Null options send a DELETE without body or Content-Type, which leaves the deletion to the
  // server's defaults.
  if (options.is_null()) return request_json(state_, make_request("DELETE", std::move(path)));
  return request_json(state_,
                      make_request("DELETE", std::move(path), "application/json", json::serialize(options)));
}

Task<ApiResult<json::value>> Client::version() const { return get("/version"); }
Task<ApiResult<json::value>> Client::core_versions() const { return get("/api"); }
Task<ApiResult<json::value>> Client::api_groups() const { return get("/apis"); }
Task<ApiResult<json::value>> Client::api_resources(std::string group_version) const {
  return get(discovery_path(group_version));
}

Task<ApiResult<http::Response>> Client::open_stream(std::string path) const {
  return stream(state_, std::move(path));
}

Task<ApiResult<http::Request>> Client::authorize(http::Request request, bool refresh) const {
  return authorize_request(state_, std::move(request), refresh);
}

Task<ApiResult<http::Response>> Client::send(http::Request request) const {
  return send_request(state_, std::move(request));
}

Task<ApiResult<http::Client>> Client::transport() const { return transport_of(state_); }

// Prefers the Status object that Kubernetes sends with its errors. Anything else, such as a
// proxy's page, gives the status and the first line of the body: a 502 with the body "no backend"
// becomes "the server answered HTTP 502 Bad Gateway: no backend".
ApiError Client::error_from(unsigned status, std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& obj = v.get_object();
    const auto* kind = obj.if_contains("kind");
    if (kind != nullptr && kind->is_string() && kind->get_string() == "Status") {
      auto text = [&](std::string_view key) {
        const auto* m = obj.if_contains(key);
        return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      std::string message = text("message");
      std::string reason = text("reason");
      // Falls back from the message to the reason, then to the bare status, so the text is not
      // empty.
      if (message.empty()) message = reason.empty() ? "HTTP " + std::to_string(status) : reason;
      return api_error(std::move(message), status, std::move(reason));
    }
  }
  std::string message = "the server answered HTTP " + std::to_string(status);
  std::string_view phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns "<unknown-status>" for codes it does not know; the check for '<' keeps that out
  // of the message.
  if (!phrase.empty() && phrase.front() != '<') message += " " + std::string(phrase);
  std::string_view line = body.substr(0, body.find('\n'));
  line = util::trim(line);
  std::string shown(utf8_head(line, kMaxErrorLine));
  if (shown.size() < line.size()) shown += "...";
  // Control characters become blanks so that a server's answer cannot disturb a terminal or a log
  // line.
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // A line that is not valid UTF-8 is left out as a whole, and the message ends after the status.
  if (!shown.empty() && util::is_utf8(shown)) message += ": " + shown;
  return api_error(std::move(message), status);
}

}  // namespace tolvane::kube
