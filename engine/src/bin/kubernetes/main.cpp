// The engine's entry: the command line, then the boot on the asynchronous runtime: the update
// check, the account, and serving.
//
// Unexpected internal failures (the engine's panics) are C++ exceptions that nothing expected
// and std::terminate. Each is appended to "engine.log" as "[panic] panicked at FILE:LINE:COL:"
// and its message on the next line; the place is known only when the exception carries one
// (Boost's throw_exception records it), else it reads "<unknown>". A failure inside a detached
// task ends that task only; one that reaches the main thread ends the process with 101.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "front/account.h"
#include "front/serve.h"
#include "update/selfupdate.h"
#include "util/asio.h"
#include "util/fd.h"
#include "util/memory.h"
#include "util/process.h"
#include "util/text.h"

namespace tolvane {
namespace {

constexpr std::string_view kUsage =
    "tolvane-kubernetes \u2014 the Tolvane Kubernetes engine (gRPC only)\n"
    "\n"
    "USAGE:\n"
    "tolvane-kubernetes [serve] --oauth=<K>   boot the gRPC engine on 127.0.0.1:50054\n"
    "tolvane-kubernetes --version             print the engine version\n"
    "\n"
    "AUTH (required):\n"
    "--oauth=<K>                   a one-time OAuth key from the Connect screen,\n"
    "exchanged with the backend for the real auth\n"
    "token. Without it the engine prints \"cannot\n"
    "start\" and terminates.";

constexpr int kPanicExit = 101;

void write_out(std::FILE* stream, std::string text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One status line on the standard error stream. What it quotes (the account's id, the API's
// error text) comes from elsewhere: its control characters are escaped.
void status_line(std::string_view text) {
  std::string line = "tolvane-kubernetes: ";
  line.append(util::escape_controls(text)).push_back('\n');
  write_out(stderr, std::move(line));
}

[[noreturn]] void on_terminate() noexcept {
  std::exception_ptr current = std::current_exception();
  panic::record_panic(current ? panic::describe_exception(current)
                              : panic::panic_description("terminate called without an active exception", {}));
  std::_Exit(kPanicExit);
}

// How often the runtime looks whether allocation has gone quiet, and how much freed memory it
// lets the allocator keep.
constexpr std::chrono::milliseconds kMemoryTick{250};
constexpr std::size_t kMemorySlack = 256 * 1024;
// Allocator arenas shared by the workers: each arena keeps what its threads freed (and each
// thread a cache of its own), so one per worker leaves several megabytes behind every burst of
// calls; two cost no measurable throughput.
constexpr int kArenas = 2;

// One worker's io_context. The runtime shuts every worker's down before it destroys any:
// a task of one worker may hold I/O objects of another.
class WorkerContext : public asio::io_context {
 public:
  // One thread runs it: work posted from that thread stays on it.
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// The runtime: one worker per CPU core, each running an io_context of its own. A task runs on
// the worker whose executor it was started on, and the connections the engine serves are
// spread over the workers, each served wholly on its own: handing every step of a call from
// one thread to another costs more than the call. Destroying the runtime stops the workers and
// drops every task that is still running. Memory freed by a burst of work goes back to the
// system once allocation has been quiet for a tick.
class Runtime {
 public:
  Runtime() {
    util::limit_arenas(kArenas);
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    contexts_.reserve(workers);
    guards_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      contexts_.push_back(std::make_unique<WorkerContext>());
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
      // Its reactor's descriptors are opened now, with the worker, not by whatever task first
      // waits on it.
      asio::steady_timer opened(*contexts_.back());
    }
    threads_.reserve(workers);
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(*contexts_[i]); });
    } catch (...) {
      shut_down();
      throw;
    }
    asio::co_spawn(main(), util::return_freed_memory(kMemoryTick, kMemorySlack), asio::detached);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shut_down(); }

  // Runs one boot step on the first worker; the calling thread waits for it. An exception
  // that ends the step is rethrown here.
  template <class T>
  T block_on(Task<T> step) {
    if constexpr (std::is_void_v<T>) {
      std::future<void> done = asio::co_spawn(main(), std::move(step), asio::use_future);
      done.get();
    } else {
      // Through a Task<void>: spawning a Task<T> directly needs a default-constructible T.
      std::optional<T> result;
      auto keep = [](Task<T> inner, std::optional<T>& out) -> Task<void> {
        out.emplace(co_await std::move(inner));
      };
      std::future<void> done = asio::co_spawn(main(), keep(std::move(step), result), asio::use_future);
      done.get();
      return std::move(*result);
    }
  }

  // Every worker's executor.
  std::vector<asio::any_io_executor> workers() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& context : contexts_) out.emplace_back(context->get_executor());
    return out;
  }

 private:
  asio::io_context& main() { return *contexts_.front(); }

  static void work(asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        // A handler outside any task failed: record it, keep the worker.
        panic::record_panic(panic::describe_exception(std::current_exception()));
      }
    }
  }

  void shut_down() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    // Every worker's tasks go before any worker's services do.
    for (auto& context : contexts_) context->shutdown();
  }

  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

struct BootAuth {
  std::string uid;
  std::optional<std::string> auth_token;
};

// Where the one-time key stands: the rest of the first "--oauth=K", or the element after the
// first "--oauth", whatever it holds.
struct KeyArgument {
  std::size_t index;  // of the "--oauth" element in the argument list
  std::size_t count;  // 1 for "--oauth=K", 2 for "--oauth K"
  std::string key;
};

std::optional<KeyArgument> find_key(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--oauth=")) return KeyArgument{i, 1, args[i].substr(8)};
    if (args[i] == "--oauth") {
      if (i + 1 < args.size()) return KeyArgument{i, 2, args[i + 1]};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Blanks the key in the process's own argument memory, which other local users can read
// (/proc/PID/cmdline) for as long as the process runs. `argv` holds the program path first.
void hide_key(char** argv, const KeyArgument& found) {
  char* text = argv[1 + found.index + found.count - 1];
  if (found.count == 1) text += 8;  // after "--oauth="
  std::memset(text, 0, std::strlen(text));
}

// The boot steps, on a runtime that is running. `key` is the one-time key, from the command
// line or handed over by the re-exec that started this process; `update_args` the command
// line without it.
int boot(Runtime& runtime, std::optional<std::string> key, std::vector<std::string> update_args) {
  // A key is handed over to an updated image, never put back on its command line; an empty
  // one stays where it is, to be refused after the check as before.
  std::optional<std::string> carry;
  if (key && !key->empty()) carry = key;
  runtime.block_on(selfupdate::boot_update_check("kubernetes", std::move(update_args), std::move(carry)));

  BootAuth account;
  if (std::optional<selfupdate::CarriedAccount> carried = selfupdate::take_reexec_auth()) {
    status_line("restart re-exec \u2014 reusing carried session for principal " + carried->uid);
    account = BootAuth{carried->uid, carried->token};
  } else {
    if (!key) {
      status_line(
          "cannot start: the engine requires --oauth=<one-time key> (copy it from the Connect screen)");
      return 1;
    }
    if (key->empty()) {
      status_line("cannot start: empty --oauth");
      return 1;
    }
    Result<front::account::Exchange, front::account::AuthError> exchanged =
        runtime.block_on(front::account::exchange_oauth_key(front::account::oauth_base(), std::move(*key)));
    if (!exchanged) {
      status_line("oauth exchange failed: " + exchanged.error().display());
      return 1;
    }
    status_line("boot auth via oauth exchange \u2192 principal " + exchanged->uid);
    account = BootAuth{exchanged->uid, exchanged->auth_token};
  }

  Outcome served = runtime.block_on(front::serve::serve(account.uid, account.auth_token, runtime.workers()));
  if (!served) {
    status_line("serve failed: " + served.error().message);
    return 1;
  }
  return 0;
}

// Each connection holds a descriptor, and the soft limit is often far below what the system
// allows (256 or 1,024 are common defaults): the engine takes all it may. Serving goes on
// with the limit it has when that fails.
void raise_descriptor_limit() {
  const util::DescriptorRaise raise = util::raise_descriptor_limit();
  if (raise.error == 0) return;
  std::string line = "could not raise the descriptor limit";
  if (raise.wanted) line += " to " + std::to_string(*raise.wanted);
  status_line(line + ": " + std::error_code(raise.error, std::generic_category()).message());
}

int run_serve(char** argv, const std::vector<std::string>& args, const std::vector<std::string>& full_args) {
  std::optional<std::string> key;
  std::vector<std::string> update_args = full_args;
  if (std::optional<KeyArgument> found = find_key(args)) {
    hide_key(argv, *found);
    if (!found->key.empty()) {
      const auto first = update_args.begin() + static_cast<std::ptrdiff_t>(1 + found->index);
      update_args.erase(first, first + static_cast<std::ptrdiff_t>(found->count));
    }
    key = std::move(found->key);
  }
  // Taken in any case: the file is removed and the variable cleared.
  std::optional<std::string> carried_key = selfupdate::take_carried_key();
  if (!key) key = std::move(carried_key);
  selfupdate::remove_stale_handoffs();

  raise_descriptor_limit();
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    status_line(std::string("could not start the async runtime: ") + e.code().message());
    return 1;
  }
  return boot(*runtime, std::move(key), std::move(update_args));
}

int run(int argc, char** argv) {
  std::vector<std::string> full_args(argv, argv + argc);
  std::vector<std::string> args;
  if (!full_args.empty()) args.assign(full_args.begin() + 1, full_args.end());

  const std::string first = args.empty() ? std::string() : args.front();
  if (first.empty() || first == "serve" ||
      (first.starts_with("--") && first != "--help" && first != "--version")) {
    return run_serve(argv, args, full_args);
  }
  if (first == "-h" || first == "help" || first == "--help") {
    write_out(stdout, std::string(kUsage) + "\n");
    return 0;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    write_out(stdout, "tolvane-kubernetes " + std::string(selfupdate::kEngineVersion) + "\n");
    return 0;
  }
  write_out(stderr, "tolvane-kubernetes: unknown command '" + first + "'\n\n" + std::string(kUsage) + "\n");
  return 1;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  std::set_terminate(tolvane::on_terminate);
  tolvane::util::ignore_signals();
  try {
    return tolvane::run(argc, argv);
  } catch (...) {
    tolvane::panic::record_panic(tolvane::panic::describe_exception(std::current_exception()));
    return tolvane::kPanicExit;
  }
}
