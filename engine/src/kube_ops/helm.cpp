/*
 * Turns Helm's release Secrets into rows and runs the `helm` tool as a child process whose output
 * becomes a stream of progress items. Listing filters and decodes each Secret, then sorts and
 * thins the rows to one per release. A run passes from the argument builders to run_helm, which
 * spawns run_task; that task and its two pipe readers share one RunEnd, and the last of the three
 * to finish sends the outcome. The values file travels by move along the same path, so it exists
 * while the child may read it and is unlinked before the outcome goes out.
 */
#include "kube_ops/helm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "kube_ops/progress.h"
#include "state/panic.h"
#include "util/base64.h"
#include "util/channel.h"
#include "util/fd.h"
#include "util/item_stream.h"
#include "util/json_members.h"
#include "util/process.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tolvane::kube_ops::helm {

namespace {

using util::count_at;
using util::object_at;
using util::text_at;

namespace fs = std::filesystem;

using Item = util::StreamItem<pb::ProgressEvent>;

constexpr std::string_view kReleaseType = "helm.sh/release.v1";
constexpr std::string_view kNotFound = "helm binary not found on PATH";

std::string errno_text(int err) { return std::system_category().message(err); }

// A release document is a few megabytes at most; a record that inflates beyond this is not
// one, and must not take the engine's memory with it.
constexpr std::size_t kMaxReleaseDocument = 64 * 1024 * 1024;

// The whole content of a gzip stream (members that follow one another are read in turn);
// nothing when it is not gzip, is cut short, has anything after its last member or inflates
// beyond kMaxReleaseDocument.
std::optional<std::string> gunzip(std::string_view compressed) {
  // Zeroed fields leave the allocator hooks null, which makes zlib use its own allocation
  // functions.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a zlib or raw deflate
  // stream fails in inflate with a data error.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Set up only after inflateInit2 succeeded, so inflateEnd runs once on each of the returns
  // below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    // Tested after each append, so `out` can pass the limit by at most one 64 KiB buffer before
    // the call gives up.
    if (out.size() > kMaxReleaseDocument) return std::nullopt;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Input is left after a finished member, so it has to be another member. The reset keeps
      // next_in and avail_in, and decoding goes on where the last member ended; bytes that are no
      // gzip header make the next inflate fail.
      if (inflateReset(&zs) != Z_OK) return std::nullopt;
      continue;
    }
    // This also ends an empty input, or one cut off just as the buffer filled: inflate can make no
    // progress then and answers Z_BUF_ERROR.
    if (rc != Z_OK) return std::nullopt;
    // Output space left over and no input to use it on: the stream was cut short.
    if (zs.avail_in == 0 && zs.avail_out != 0) return std::nullopt;
  }
}

// Two different "version" members are read: the one at the top of the document is the release's
// revision number, the one in the chart's metadata is the chart version. Name "web" and version
// "1.2.0" give the chart text "web-1.2.0"; without a version it is just "web".
pb::ReleaseRow release_row(const json::value& release) {
  pb::ReleaseRow row;
  const json::object* doc = release.if_object();
  if (doc == nullptr) return row;
  row.set_name(text_at(doc, "name"));
  row.set_namespace_(text_at(doc, "namespace"));
  row.set_revision(count_at(doc, "version"));
  const json::object* info = object_at(doc, "info");
  row.set_status(text_at(info, "status"));
  row.set_updated(text_at(info, "last_deployed"));
  if (const json::object* metadata = object_at(object_at(doc, "chart"), "metadata")) {
    std::string chart = text_at(metadata, "name");
    const std::string version = text_at(metadata, "version");
    if (!version.empty()) chart.append("-").append(version);
    row.set_chart(std::move(chart));
    row.set_app_version(text_at(metadata, "appVersion"));
  }
  return row;
}

// The end of one run, shared by its three parts (the child's wait and the two pipe readers):
// the last part to finish removes the values file and sends the outcome, so the done item
// comes after every line.
class RunEnd {
 public:
  RunEnd(util::Sender<Item> out, std::optional<ValuesFile> values)
      : out_(std::move(out)), values_(std::move(values)) {}

  // One part has finished; the wait part hands over the child's outcome.
  void finish(std::optional<pb::ProgressEvent> outcome = std::nullopt) {
    // Both are moved out under the lock and used after it, so neither the unlink nor the send runs
    // while the mutex is held.
    std::optional<pb::ProgressEvent> done;
    std::optional<ValuesFile> values;
    {
      std::lock_guard lock(mu_);
      // Kept until the last part arrives. If the child exits first, pending_ goes from 3 to 2 and
      // the outcome waits here; the two readers then take it to 1 and 0, and the second of them
      // sends it.
      if (outcome) outcome_ = std::move(outcome);
      if (--pending_ != 0) return;
      done = std::move(outcome_);
      values = std::move(values_);
    }
    values.reset();  // gone before the client hears the outcome
    if (done) out_.send(std::move(*done));
  }

 private:
  std::mutex mu_;
  // One for the child's wait and one for each of the two pipe readers. It must match the number of
  // finish() calls in run_task and pump_lines: too high and the outcome is never sent, too low and
  // it overtakes lines.
  int pending_ = 3;
  std::optional<pb::ProgressEvent> outcome_;
  util::Sender<Item> out_;
  std::optional<ValuesFile> values_;
};

// Forwards one pipe line by line until its end. While the client has a full queue not yet
// taken, the pipe is not read, which holds helm back; a receiver that has gone away does not
// stop the reading: the child must never block on a full pipe for nobody.
Task<void> pump_lines(util::PipeReader pipe, bool is_stderr, util::Sender<Item> out, std::shared_ptr<RunEnd> end) {
  for (;;) {
    Result<std::optional<std::string>> line = co_await pipe.read_line();
    // A read error and the end of the pipe are treated alike, since the child's exit status
    // decides the outcome.
    if (!line || !*line) break;
    pb::ProgressEvent event = progress_line(util::to_utf8_lossy(**line), is_stderr);
    // Measured in its own statement because the event is moved away in the next one.
    const std::size_t cost = util::item_bytes(event);
    Task<bool> sending = out.send_async(Item(std::in_place_index<0>, std::move(event)), cost);
    (void)co_await std::move(sending);
  }
  // Has to be reached however the loop ended; without this call the count in RunEnd stays above
  // zero and the reader gets no done item.
  end->finish();
}

// One run of helm: start it, forward both pipes, wait for the exit. `values` lives until the
// run has ended.
Task<void> run_task(std::vector<std::string> args, util::Sender<Item> out, std::optional<ValuesFile> values) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  util::SpawnOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("helm");
  std::move(args.begin(), args.end(), std::back_inserter(options.argv));
  options.search_path = true;
  options.stdin_mode = util::Stdio::inherit;
  options.label = "spawn helm";
  Result<util::Process> child = util::Process::spawn(ex, options);
  // Without a child there are no pipes and no RunEnd, so the file's removal and the done item are
  // handled here, in the same order as in RunEnd::finish.
  if (!child) {
    values.reset();
    out.send(progress_done(false, std::move(child.error().message)));
    co_return;
  }

  // RunEnd gets a copy of the sender that the pipe readers also use, so the outcome queues behind
  // their lines in one channel.
  auto end = std::make_shared<RunEnd>(out, std::move(values));
  asio::co_spawn(ex, pump_lines(std::move(*child->take_stdout()), false, out, end), panic::PanicBarrier{});
  asio::co_spawn(ex, pump_lines(std::move(*child->take_stderr()), true, std::move(out), end),
                 panic::PanicBarrier{});

  // The exit may be known while lines are still in the pipes; finish() below then only stores the
  // outcome and leaves the sending to the slower reader.
  Result<util::ExitStatus> exit = co_await child->wait();
  if (!exit) {
    end->finish(progress_done(false, "helm wait: " + exit.error().message));
  } else if (exit->success()) {
    end->finish(progress_done(true, "helm completed"));
  } else {
    end->finish(progress_done(false, "helm exited with " + exit->describe()));
  }
}

}  // namespace

std::optional<pb::ReleaseRow> decode_release_secret(const json::value& data) {
  const json::object* entries = data.if_object();
  const json::value* entry = entries != nullptr ? entries->if_contains("release") : nullptr;
  if (entry == nullptr || !entry->is_string()) return std::nullopt;
  std::optional<std::string> text = util::base64_decode(entry->get_string());
  if (!text) return std::nullopt;
  // The second base64 layer belongs to Helm's record itself; the first, undone above, is the one
  // the API puts around every Secret entry.
  std::optional<std::string> compressed = util::base64_decode(*text);
  if (!compressed) return std::nullopt;
  std::optional<std::string> document = gunzip(*compressed);
  if (!document) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports malformed JSON through `ec` instead of throwing, so a
  // broken document ends as "nothing" like the other layers.
  json::value release = json::parse(*document, ec);
  if (ec) return std::nullopt;
  return release_row(release);
}

bool helm_release_order(const pb::ReleaseRow& a, const pb::ReleaseRow& b) {
  if (a.namespace_() != b.namespace_()) return a.namespace_() < b.namespace_();
  if (a.name() != b.name()) return a.name() < b.name();
  return a.revision() > b.revision();
}

std::vector<pb::ReleaseRow> latest_revisions(std::vector<pb::ReleaseRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), helm_release_order);
  auto same_release = [](const pb::ReleaseRow& a, const pb::ReleaseRow& b) {
    return a.namespace_() == b.namespace_() && a.name() == b.name();
  };
  // std::unique compares neighbours and keeps the first of each group, so it depends on the sort
  // above. Revisions 3, 5 and 4 of one release are sorted to 5, 4, 3, and the row of 5 stays.
  rows.erase(std::unique(rows.begin(), rows.end(), same_release), rows.end());
  return rows;
}

Task<Result<std::vector<pb::ReleaseRow>>> list_releases(kube::Client client, std::string ns,
                                                        bool all_namespaces) {
  // An empty scope asks for the Secrets of every namespace, so `all_namespaces` overrides whatever
  // `ns` holds.
  const std::string scope = all_namespaces ? std::string() : std::move(ns);
  kube::ListParams params;
  params.label_selector = "owner=helm";
  Task<kube::ApiResult<json::value>> request = client.list(kube::resource_path("v1", "secrets", scope), params);
  kube::ApiResult<json::value> list = co_await std::move(request);
  if (!list) co_return wrap("list helm secrets", list.error());

  std::vector<pb::ReleaseRow> rows;
  const json::object* body = list->if_object();
  const json::value* items = body != nullptr ? body->if_contains("items") : nullptr;
  if (items != nullptr && items->is_array()) {
    for (const json::value& item : items->get_array()) {
      const json::object* secret = item.if_object();
      if (secret == nullptr || text_at(secret, "type") != kReleaseType) continue;
      const json::value* data = secret->if_contains("data");
      if (data == nullptr) continue;
      // A record that does not decode is passed over without failing the list; its release is then
      // shown by the highest revision that does decode, or not at all.
      if (std::optional<pb::ReleaseRow> row = decode_release_secret(*data)) rows.push_back(std::move(*row));
    }
  }
  co_return latest_revisions(std::move(rows));
}

bool helm_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    // With no colon left, the count is npos and the rest of the string is the last entry.
    // "/usr/bin:" is thus read as "/usr/bin" and then an empty entry, which tests plain "helm" in
    // the working directory.
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? std::string("helm") : std::string(dir) + "/helm";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Outcome check_operand(std::string_view what, std::string_view value) {
  if (!value.starts_with('-')) return {};
  return error(std::string(what) + " must not begin with \"-\": " + std::string(value));
}

std::vector<std::string> install_args(bool upgrade, std::string_view ns, std::string_view release,
                                      std::string_view chart, std::string_view version,
                                      std::optional<std::string_view> values_path) {
  std::vector<std::string> args;
  if (upgrade) {
    // With "--install", helm installs the release if it does not exist yet, so an upgrade needs no
    // earlier install.
    args = {"upgrade", "--install"};
  } else {
    args = {"install"};
  }
  args.emplace_back(release);
  args.emplace_back(chart);
  if (!ns.empty()) {
    args.emplace_back("--namespace");
    args.emplace_back(ns);
    args.emplace_back("--create-namespace");
  }
  if (!version.empty()) {
    args.emplace_back("--version");
    args.emplace_back(version);
  }
  if (values_path) {
    args.emplace_back("--values");
    args.emplace_back(*values_path);
  }
  return args;
}

std::vector<std::string> uninstall_args(std::string_view ns, std::string_view release, bool keep_history) {
  std::vector<std::string> args{"uninstall", std::string(release)};
  if (!ns.empty()) {
    args.emplace_back("--namespace");
    args.emplace_back(ns);
  }
  if (keep_history) args.emplace_back("--keep-history");
  return args;
}

std::vector<std::string> target_args(const HelmTarget& target) {
  std::vector<std::string> args{"--kube-context", target.context};
  if (target.kubeconfig) {
    args.emplace_back("--kubeconfig");
    args.emplace_back(*target.kubeconfig);
  }
  return args;
}

Result<ValuesFile> ValuesFile::create(std::string_view text) {
  auto failed = [](const std::string& cause) { return error("write helm values: " + cause); };
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return failed(ec.message());
  const std::string path = (dir / ("tolvane-helm-" + util::uuid_v4() + ".yaml")).string();
  // A new file only: never one that someone placed there beforehand.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno_text(errno));
  // Created only after open succeeded. Were it made earlier, a failed O_EXCL open would make the
  // destructor unlink a file that this call did not create.
  ValuesFile file(path);  // removes it again should the write fail
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;  // whatever the umask
  if (err == 0) err = util::write_all(fd, text);
  // The descriptor is closed whatever happened before, but a close error counts only when there
  // was no earlier one, so the first cause is reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(errno_text(err));
  return file;
}

ValuesFile& ValuesFile::operator=(ValuesFile&& other) noexcept {
  // Without this test, moving a file onto itself would delete it from disk.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ValuesFile::~ValuesFile() { remove(); }

void ValuesFile::remove() {
  // An empty path means that this object owns no file, which is the state a move leaves behind;
  // its destructor then does nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

ProgressStream run_helm(const asio::any_io_executor& ex, std::vector<std::string> args,
                        std::optional<ValuesFile> values) {
  util::ItemChannel<pb::ProgressEvent> channel = util::make_item_channel<pb::ProgressEvent>(util::kReplyQueueBytes);
  if (!helm_on_path()) {
    // The missing binary is reported as an ordinary done item, so callers read one kind of stream.
    // `values` was not handed on, and its destructor removes the file when this function returns.
    channel.sender.send(progress_done(false, std::string(kNotFound)));
    return std::move(channel.stream);
  }
  asio::co_spawn(ex, run_task(std::move(args), std::move(channel.sender), std::move(values)),
                 panic::PanicBarrier{});
  return std::move(channel.stream);
}

Result<ProgressStream> install_release(const asio::any_io_executor& ex, const pb::HelmInstallRequest& request,
                                       bool upgrade, const HelmTarget& target) {
  std::optional<ValuesFile> values;
  // Trimming serves the test alone; the file receives the text as it came.
  if (!util::trim(request.values()).empty()) {
    Result<ValuesFile> written = ValuesFile::create(request.values());
    if (!written) return std::move(written).error();
    values.emplace(std::move(written).value());
  }
  std::optional<std::string_view> values_path;
  // A view into the string held by `values`. It must be taken after the emplace, and install_args
  // copies it before `values` is moved into run_helm.
  if (values) values_path = values->path();
  std::vector<std::string> args = install_args(upgrade, request.namespace_(), request.release(), request.chart(),
                                               request.version(), values_path);
  for (std::string& arg : target_args(target)) args.push_back(std::move(arg));
  return run_helm(ex, std::move(args), std::move(values));
}

Task<pb::AckReply> uninstall_release(pb::HelmUninstallRequest request, HelmTarget target) {
  pb::AckReply reply;
  if (!helm_on_path()) {
    reply.set_error(std::string(kNotFound));
    co_return reply;
  }
  std::vector<std::string> args = uninstall_args(request.namespace_(), request.release(), request.keep_history());
  for (std::string& arg : target_args(target)) args.push_back(std::move(arg));
  ProgressStream progress = run_helm(co_await asio::this_coro::executor, std::move(args));
  // The output is not passed on; only the outcome counts.
  for (;;) {
    // Reading on to the end of the stream keeps the queue emptied, so the pipe readers are not
    // held up and the child can finish.
    util::Next<pb::ProgressEvent> next = co_await progress->next();
    if (next.index() != 0) break;
    const pb::ProgressEvent& event = std::get<0>(next);
    if (event.has_done()) {
      reply.set_ok(event.done().ok());
      reply.set_error(event.done().message());
    }
  }
  co_return reply;
}

}  // namespace tolvane::kube_ops::helm
