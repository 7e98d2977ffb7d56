#include "kube_ops/exec.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "state/panic.h"
#include "util/item_stream.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tolvane::kube_ops::pods {

// What one session's tasks share: the pump, the hooks of the registered session and the
// caller's ExecItems. The pump holds it for its whole life; the registered session only
// reaches it weakly, so the registry never keeps a finished session's connection alive.
struct ExecLink : std::enable_shared_from_this<ExecLink> {
  ExecLink(std::shared_ptr<kube::ChannelSocket> s, ExecRegistry r, std::string i, asio::any_io_executor ex,
           util::Receiver<std::monostate> done)
      : socket(std::move(s)), registry(std::move(r)), id(std::move(i)), executor(std::move(ex)),
        pump_done(std::move(done)) {}

  // Ends the session from outside (CloseExec, or the caller gone): the output is no longer
  // delivered and the pod side is told, once. Any thread.
  void hang_up();

  const std::shared_ptr<kube::ChannelSocket> socket;
  const ExecRegistry registry;
  const std::string id;
  const asio::any_io_executor executor;
  std::atomic<bool> hung_up{false};
  std::atomic<bool> ended{false};  // the pump has finished

  std::mutex mutex;
  std::optional<util::Receiver<std::monostate>> pump_done;  // closes when the pump ends; taken by hang_up
  // Dropped by hang_up: a pump that waits for the caller to take its output stops waiting.
  std::optional<util::Sender<std::monostate>> hang_up_signal;
};

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kStdin = 0;
constexpr std::uint8_t kStdout = 1;
constexpr std::uint8_t kStderr = 2;
constexpr std::uint8_t kStatus = 3;
constexpr std::string_view kV5 = "v5.channel.k8s.io";
constexpr std::uint32_t kMaxDimension = 2000;
// Keystrokes and pastes go out in messages of at most this many bytes.
constexpr std::size_t kInputChunk = 32 * 1024;
// After a close on v5 the shell gets the end of its input and normally exits at once; one
// that does not is cut off after this long.
constexpr auto kHangUpGrace = 2s;

// The caller's cancellation must not reach a send: a frame cut in half ends the connection.
template <class T>
Task<T> shielded(Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, std::move(op),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<Outcome> send_input(std::shared_ptr<kube::ChannelSocket> socket, std::string data) {
  for (std::size_t at = 0; at < data.size(); at += kInputChunk) {
    Outcome sent = co_await socket->send(kStdin, std::string_view(data).substr(at, kInputChunk));
    if (!sent) co_return sent;
  }
  co_return Outcome{};
}

Task<Outcome> send_size(std::shared_ptr<kube::ChannelSocket> socket, std::uint16_t width, std::uint16_t height) {
  co_return co_await socket->resize(width, height);
}

// The process's standard input: channel 0 of the stream.
class ChannelInput final : public ExecInput {
 public:
  explicit ChannelInput(std::shared_ptr<kube::ChannelSocket> socket) : socket_(std::move(socket)) {}
  Task<Outcome> write(std::string data) override {
    if (data.empty()) co_return Outcome{};
    co_return co_await shielded(send_input(socket_, std::move(data)));
  }

 private:
  std::shared_ptr<kube::ChannelSocket> socket_;
};

// The terminal's size: channel 4 of the stream.
class ChannelResizer final : public ExecResizer {
 public:
  explicit ChannelResizer(std::shared_ptr<kube::ChannelSocket> socket) : socket_(std::move(socket)) {}
  Task<Outcome> resize(std::uint16_t width, std::uint16_t height) override {
    co_return co_await shielded(send_size(socket_, width, height));
  }

 private:
  std::shared_ptr<kube::ChannelSocket> socket_;
};

// A signed 32-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

const json::value* member(const json::value* v, std::string_view key) {
  const json::object* obj = v != nullptr ? v->if_object() : nullptr;
  return obj != nullptr ? obj->if_contains(key) : nullptr;
}

bool is_string(const json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

std::string exec_query(const std::vector<std::string>& argv, const std::string& container) {
  std::string query;
  for (const std::string& arg : argv) query += "command=" + kube::escape(arg) + "&";
  if (!container.empty()) query += "container=" + kube::escape(container) + "&";
  query += "stdin=true&stdout=true&stderr=false&tty=true";
  return query;
}

Task<bool> pump_ended(util::Receiver<std::monostate>& done) {
  (void)co_await done.recv();  // nothing is ever sent: this returns when the pump is gone
  co_return true;
}

// Whether the pump ended within `limit`. Runs on a strand (the race needs one).
Task<bool> ends_within(util::Receiver<std::monostate>& done, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (pump_ended(done) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

// Tells the pod side that the session is over: on v5 the shell's input is closed, which ends
// an interactive shell by itself; without v5, or when the process lingers, the connection is
// closed, which ends the process's session on the node.
Task<void> hang_up_session(std::shared_ptr<ExecLink> link, util::Receiver<std::monostate> pump_done) {
  if (link->socket->protocol() == kV5) {
    Outcome told = co_await link->socket->close_channel(kStdin);
    if (told && co_await ends_within(pump_done, kHangUpGrace)) co_return;
  }
  co_await link->socket->close();
}

Task<bool> hung_up(util::Receiver<std::monostate>& signal) {
  (void)co_await signal.recv();  // nothing is ever sent: this returns at the hang-up
  co_return true;
}

// Queues the output in items of at most kExecOutputChunk bytes; while the caller has a full
// queue not yet taken, waits before the next (the socket is not read meanwhile, which holds
// the pod's output back). Stops at once when the caller goes or the session is hung up: the
// output is no longer wanted then. Runs on the pump's strand (it races waits).
Task<void> send_output(const util::Sender<ExecItem>& items, std::string_view data,
                       util::Receiver<std::monostate>& hang_up) {
  using namespace asio::experimental::awaitable_operators;
  for (std::size_t at = 0; at < data.size(); at += kExecOutputChunk) {
    std::string piece(data.substr(at, kExecOutputChunk));
    const std::size_t cost = piece.size() + util::kQueuedItemOverhead;
    if (!items.send(ExecOutput{std::move(piece)}, cost)) co_return;
    if (!items.full()) continue;
    Task<bool> room = items.room();
    Task<bool> ended = hung_up(hang_up);
    std::variant<bool, bool> first = co_await (std::move(room) || std::move(ended));
    if (first.index() == 1 || !std::get<0>(first)) co_return;
  }
}

// Streams the terminal output until the status arrives or the connection ends, then reports
// the exit and leaves the registry. `running` closes when the pump ends.
Task<void> pump_exec_output(std::shared_ptr<ExecLink> link, util::Sender<ExecItem> items,
                            util::Sender<std::monostate> running, util::Receiver<std::monostate> hang_up) {
  StatusReader status_reader;
  std::optional<json::value> status;
  for (;;) {
    Result<std::optional<kube::ChannelMessage>> message = co_await link->socket->recv();
    if (!message || !message->has_value()) break;  // the error is nobody's business but ours
    const kube::ChannelMessage& m = **message;
    if (m.channel == kStdout || m.channel == kStderr) {
      // Once closed, or once the caller has gone, the output is no longer wanted; reading goes
      // on until the status or the end of the connection.
      if (link->hung_up.load() || items.closed()) continue;
      Task<void> sending = send_output(items, m.data, hang_up);
      co_await std::move(sending);
    } else if (m.channel == kStatus) {
      status = status_reader.add(m.data);
      if (status) break;
    }
  }
  link->ended.store(true);
  const std::optional<std::int32_t> code = status_exit_code(status ? &*status : nullptr);
  // Out of the registry before the exit item: a caller that has seen it finds the id gone.
  link->registry.remove(link->id);
  items.send(ExecExit{code.value_or(0) != 0 ? "error" : "success", code});
  co_await link->socket->close();
}

}  // namespace

void ExecLink::hang_up() {
  if (hung_up.exchange(true)) return;
  std::optional<util::Sender<std::monostate>> signal;
  {
    std::lock_guard lock(mutex);
    signal.swap(hang_up_signal);
  }
  signal.reset();  // outside the lock: it wakes the pump
  if (ended.load()) return;
  std::optional<util::Receiver<std::monostate>> done;
  {
    std::lock_guard lock(mutex);
    done.swap(pump_done);
  }
  if (!done) return;
  asio::co_spawn(asio::make_strand(executor), hang_up_session(shared_from_this(), std::move(*done)),
                 panic::PanicBarrier{});
}

std::vector<std::string> shell_command(std::string_view command) {
  if (util::trim(command).empty()) return {"/bin/sh"};
  return {"/bin/sh", "-c", std::string(command)};
}

std::optional<std::int32_t> status_exit_code(const json::value* status) {
  if (status == nullptr) return std::nullopt;
  if (is_string(member(status, "status"), "Success")) return 0;
  const json::value* causes = member(member(status, "details"), "causes");
  if (causes == nullptr || !causes->is_array()) return 1;
  for (const json::value& cause : causes->get_array()) {
    if (!is_string(member(&cause, "reason"), "ExitCode")) continue;
    const json::value* message = member(&cause, "message");
    if (message == nullptr || !message->is_string()) return 1;
    return parse_int32(message->get_string()).value_or(1);
  }
  return 1;
}

std::optional<json::value> StatusReader::add(std::string_view piece) {
  if (failed_) return std::nullopt;
  taken_ += piece.size();
  boost::system::error_code ec;
  if (taken_ <= kMaxText) parser_.write(piece.data(), piece.size(), ec);
  // Text that is too long or not JSON never becomes a Status: nothing more is kept.
  if (taken_ > kMaxText || ec) {
    failed_ = true;
    parser_.reset();
    return std::nullopt;
  }
  if (!parser_.done()) return std::nullopt;
  failed_ = true;  // one Status only
  return parser_.release();
}

std::uint16_t terminal_dimension(std::uint32_t count) {
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(count, 1, kMaxDimension));
}

ExecItems::ExecItems(util::Receiver<ExecItem> items, std::shared_ptr<ExecLink> link)
    : items_(std::move(items)), link_(std::move(link)) {}

ExecItems::~ExecItems() {
  if (!link_) return;  // moved from
  // The caller is gone: no session may outlive its call.
  link_->registry.remove(link_->id);
  link_->hang_up();
}

Task<Result<ExecItems>> start_exec(kube::Client client, ExecRegistry registry, std::string ns, std::string pod,
                                   std::string container, std::string command, std::uint32_t cols,
                                   std::uint32_t rows) {
  std::string path =
      kube::resource_path("v1", "pods", ns, pod, "exec") + "?" + exec_query(shell_command(command), container);
  Task<kube::ApiResult<kube::ChannelSocket>> connect = client.connect_channels(std::move(path));
  kube::ApiResult<kube::ChannelSocket> opened = co_await std::move(connect);
  if (!opened) co_return error("exec into " + pod + ": " + opened.error().message);
  auto socket = std::make_shared<kube::ChannelSocket>(std::move(opened).value());

  // The first size; a connection that already failed shows in the output pump.
  (void)co_await socket->resize(terminal_dimension(cols), terminal_dimension(rows));

  std::string id = "exec_" + util::uuid_v4();
  util::Channel<ExecItem> items = util::make_channel<ExecItem>(util::kReplyQueueBytes);
  util::Channel<std::monostate> running = util::make_channel<std::monostate>();
  util::Channel<std::monostate> hang_up = util::make_channel<std::monostate>();
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<ExecLink>(socket, registry, id, executor, std::move(running.receiver));
  link->hang_up_signal.emplace(std::move(hang_up.sender));

  std::weak_ptr<ExecLink> weak = link;
  auto session = std::make_shared<ExecSession>(
      [weak] {
        if (std::shared_ptr<ExecLink> l = weak.lock()) l->hang_up();
      },
      std::make_unique<ChannelInput>(socket), std::make_unique<ChannelResizer>(socket));
  registry.insert(id, std::move(session));
  items.sender.send(ExecStarted{id});

  asio::co_spawn(asio::make_strand(executor),
                 pump_exec_output(link, std::move(items.sender), std::move(running.sender),
                                  std::move(hang_up.receiver)),
                 panic::PanicBarrier{});
  co_return ExecItems(std::move(items.receiver), std::move(link));
}

}  // namespace tolvane::kube_ops::pods
