// Child processes on the runtime: spawning, their pipes and waiting for their end.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/asio.h"
#include "util/result.h"

namespace tolvane::util {

// The signals the engine ignores for the whole process: a peer that goes away must fail a
// write (SIGPIPE), and so must a write past the file-size limit (SIGXFSZ), not end the engine.
// Ignored signals survive exec: every spawned child gets their default actions back.
inline constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Sets each of kIgnoredSignals to be ignored. Called once, first thing in main.
void ignore_signals();

// How one of the child's standard streams is connected.
enum class Stdio {
  pipe,     // a pipe to this process
  inherit,  // this process's own stream
  null,     // the null device
};

struct SpawnOptions {
  std::vector<std::string> argv;                // argv[0] names the program
  bool search_path = false;                     // look argv[0] up in PATH when it holds no slash
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Leads a spawn failure's text ("spawn helm: No such file or directory"); when
  // empty, "spawn " and argv[0].
  std::string label;
};

// How a child ended: by an exit code or by a signal.
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool core_dumped = false;

  static ExitStatus from_wait_status(int status);

  bool success() const { return exit_code == 0; }

  // "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when a core was written.
  std::string describe() const;
};

// Reads a pipe from the child. Failures come back as errors; cancellation throws
// operation_aborted and loses nothing already read.
class PipeReader {
 public:
  explicit PipeReader(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

  // The next line without its line feed (and a carriage return before it); a last
  // line without a line feed still counts. nullopt at the end of the pipe.
  Task<Result<std::optional<std::string>>> read_line();

  // Everything up to the end of the pipe that read_line has not handed out.
  Task<Result<std::string>> read_all();

  // The same, from a child that may print without end: once more than `limit` bytes are
  // held, fails with "more than {limit} bytes" and reads no further.
  Task<Result<std::string>> read_all(std::size_t limit);

  // Reads to the end of the pipe and gives only its last `keep` bytes (at most).
  Task<Result<std::string>> read_tail(std::size_t keep);

 private:
  Task<Outcome> fill();

  asio::posix::stream_descriptor pipe_;
  std::string buf_;
  std::size_t head_ = 0;     // start of what has not been handed out
  std::size_t scanned_ = 0;  // bytes from head_ known to hold no line feed
  bool eof_ = false;
};

// Writes to the child's standard input.
class PipeWriter {
 public:
  explicit PipeWriter(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

  // Writes all of `data` (which must live until this completes). A child that has
  // closed its input gives the error "Broken pipe".
  Task<Outcome> write(std::string_view data);

  // Closes the pipe: the child reads the end of its input.
  void close();

 private:
  asio::posix::stream_descriptor pipe_;
};

// A running or ended child. Every descriptor made for it is close-on-exec here; the
// child gets its pipe ends as 0, 1 and 2 and no other descriptor of ours. Dropping a
// Process whose child still runs does not kill the child: it is reaped in the
// background by the runtime when it exits.
class Process {
 public:
  static Result<Process> spawn(const asio::any_io_executor& ex, const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; empty when not piped or already taken.
  std::optional<PipeWriter> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the child to end and reaps it; later calls give the same status.
  // Cancellable (operation_aborted is thrown). One wait at a time; kill may run
  // alongside it from another task.
  Task<Result<ExitStatus>> wait();

  // Sends a signal to the child; an error once it has been reaped.
  Outcome kill(int signal = SIGKILL);

 private:
  Process(pid_t pid, asio::posix::stream_descriptor pidfd);
  void release();

  pid_t pid_ = -1;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<ExitStatus> status_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

}  // namespace tolvane::util
