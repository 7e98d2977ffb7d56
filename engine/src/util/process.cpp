/*
 * Starts a child with posix_spawn and follows it through a pidfd, so that its end can be awaited
 * on the asio runtime like any readable descriptor. spawn makes the pipes, lists what the child
 * does before exec, then hands the pidfd and this side's pipe ends to a Process. wait and release
 * both try a non-blocking reap first and turn to the pidfd only while the child still runs. The
 * read methods of PipeReader share one buffer, which fill extends, so each starts where the one
 * before it stopped.
 */
#include "util/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace tolvane::util {
namespace {

using asio::posix::stream_descriptor;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 8192;

// Called through syscall(): this C library's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Turns cancellation back into an exception: with as_tuple it arrives as a plain error code, which
// callers would otherwise take for an ordinary failure of the pipe or the wait.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// An owned descriptor, closed unless handed on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The source is emptied before reset closes the old descriptor, so assigning an Fd to itself
  // keeps it open.
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above 0, 1 and 2 so that putting the child's ends in place
// never overwrites another of them.
int raise_above_stdio(Fd& fd) {
  if (fd.get() > 2) return 0;
  // If this process runs with descriptor 0 closed, a new pipe end may get number 0. The copy takes
  // the lowest free number from 3 up, and reset then closes the original.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// Gives 0 or an errno value. After a failure, ends already opened stay with the two Fds, which
// close them.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int err = raise_above_stdio(read_end)) return err;
  return raise_above_stdio(write_end);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Only queues the step; the child performs it before exec. The copy made by dup2 has no
// close-on-exec flag, so it survives exec while the original does not. inherit queues nothing,
// which leaves the stream as it is here.
int stdio_action(FileActions& actions, int target, Stdio mode, const Fd& child_end) {
  switch (mode) {
    case Stdio::pipe:
      return posix_spawn_file_actions_adddup2(&actions.fa, child_end.get(), target);
    case Stdio::null:
      return posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::inherit:
      return 0;
  }
  return EINVAL;
}

// Writing to a child that has closed its input must give EPIPE, not end this
// process. Children get the default action back (see spawn).
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;  // someone chose already
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// waitpid without blocking: the child's pid when reaped, 0 while it runs, -1 with errno.
pid_t try_reap(pid_t pid, int* status) {
  pid_t r;
  do r = ::waitpid(pid, status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r;
}

// Reaps a child that nobody waits for any more, once its pidfd says it has ended.
struct BackgroundReaper {
  // The pending handler shares ownership of the descriptor, which keeps it open until the wait
  // completes, after the Process itself is gone.
  std::shared_ptr<stream_descriptor> pidfd;
  pid_t pid;

  void operator()(const error_code& ec) {
    if (ec) return;  // the runtime is shutting down
    int status;
    // 0 means the child cannot be reaped yet, so the same handler waits again. A reaped pid or an
    // error ends the chain.
    if (try_reap(pid, &status) == 0) pidfd->async_wait(stream_descriptor::wait_read, std::move(*this));
  }
};

}  // namespace

void ignore_signals() {
  for (int signal : kIgnoredSignals) ::signal(signal, SIG_IGN);
}

// A status that is neither an exit nor a death by signal leaves both fields empty: success() is
// then false and describe() says "unknown exit status".
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::describe() const {
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  if (!signal) return "unknown exit status";
  std::string text = "signal: " + std::to_string(*signal);
  // sigabbrev_np gives the name without its prefix, "KILL" for 9, and null for a number it has no
  // name for; the text then ends after the number.
  if (const char* name = ::sigabbrev_np(*signal)) text.append(" (SIG").append(name).append(")");
  if (core_dumped) text += " (core dumped)";
  return text;
}

Task<Outcome> PipeReader::fill() {
  // Dropping the bytes already handed out leaves scanned_ valid, since it counts from head_ and
  // not from the start of the buffer.
  if (head_ > 0) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                                                asio::as_tuple(asio::use_awaitable));
  // The buffer was grown by a full chunk before the read, so it is cut back to the n bytes that
  // came before any error is looked at. Otherwise a cancelled or failed read would leave zero
  // bytes that a later call takes for data.
  buf_.resize(old + n);
  // The end of the pipe counts as success and only sets eof_; callers test that flag before they
  // call again.
  if (ec == asio::error::eof) {
    eof_ = true;
  } else if (ec == asio::error::operation_aborted) {
    throw_aborted();
  } else if (ec) {
    co_return error(ec.message());
  }
  co_return Outcome{};
}

Task<Result<std::optional<std::string>>> PipeReader::read_line() {
  using Line = std::optional<std::string>;
  for (;;) {
    std::string_view pending(buf_.data() + head_, buf_.size() - head_);
    // The search resumes after the bytes already looked at. With "abc" held and scanned_ at 3, a
    // piece "d\n" is searched from index 3 and the feed is found at 4.
    std::size_t nl = pending.find('\n', scanned_);
    if (nl != std::string_view::npos) {
      std::string line(pending.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      head_ += nl + 1;
      scanned_ = 0;
      co_return Line(std::move(line));
    }
    scanned_ = pending.size();
    if (eof_) {
      if (pending.empty()) co_return Line();
      std::string line(pending);
      // Marks the last, unended line as handed out, so the next call finds nothing pending and
      // gives nullopt.
      head_ = buf_.size();
      scanned_ = 0;
      co_return Line(std::move(line));
    }
    Outcome r = co_await fill();
    if (!r) co_return std::move(r.error());
  }
}

Task<Result<std::string>> PipeReader::read_all() {
  while (!eof_) {
    Outcome r = co_await fill();
    if (!r) co_return std::move(r.error());
  }
  std::string all = buf_.substr(head_);
  buf_.clear();
  head_ = scanned_ = 0;
  co_return all;
}

Task<Result<std::string>> PipeReader::read_all(std::size_t limit) {
  while (!eof_) {
    // Checked before each read, so at most `limit` plus one chunk is held: with a limit of 100, a
    // first read of 150 bytes fails here on the next pass. Exactly `limit` bytes still pass.
    if (buf_.size() - head_ > limit) co_return error("more than " + std::to_string(limit) + " bytes");
    Outcome r = co_await fill();
    if (!r) co_return std::move(r.error());
  }
  if (buf_.size() - head_ > limit) co_return error("more than " + std::to_string(limit) + " bytes");
  std::string all = buf_.substr(head_);
  buf_.clear();
  head_ = scanned_ = 0;
  co_return all;
}

Task<Result<std::string>> PipeReader::read_tail(std::size_t keep) {
  while (!eof_) {
    // fill() drops what lies before head_ before it reads on.
    if (buf_.size() - head_ > keep) {
      // Moving head_ forward lets the next fill drop the older bytes, so memory stays near `keep`
      // plus one chunk however much the child prints. With 10 bytes held and `keep` at 4, head_
      // becomes 6.
      head_ = buf_.size() - keep;
      scanned_ = 0;
    }
    Outcome r = co_await fill();
    if (!r) co_return std::move(r.error());
  }
  if (buf_.size() - head_ > keep) head_ = buf_.size() - keep;
  std::string tail = buf_.substr(head_);
  buf_.clear();
  head_ = scanned_ = 0;
  co_return tail;
}

Task<Outcome> PipeWriter::write(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw_aborted();
  if (ec) co_return error(ec.message());
  co_return Outcome{};
}

void PipeWriter::close() {
  error_code ignored;
  pipe_.close(ignored);
}

Result<Process> Process::spawn(const asio::any_io_executor& ex, const SpawnOptions& options) {
  std::string label = options.label;
  if (label.empty()) label = "spawn " + (options.argv.empty() ? std::string() : options.argv[0]);
  auto fail = [&](int err) { return error(label + ": " + errno_text(err)); };
  if (options.argv.empty()) return error(label + ": no program given");
  if (options.stdin_mode == Stdio::pipe) ignore_sigpipe();

  // [0] the child's end, [1] ours.
  Fd in[2], out[2], err[2];
  if (options.stdin_mode == Stdio::pipe)
    if (int e = make_pipe(in[0], in[1])) return fail(e);
  // The ends are swapped against stdin: here the child writes and this process reads, so the read
  // end goes to [1].
  if (options.stdout_mode == Stdio::pipe)
    if (int e = make_pipe(out[1], out[0])) return fail(e);
  if (options.stderr_mode == Stdio::pipe)
    if (int e = make_pipe(err[1], err[0])) return fail(e);

  FileActions actions;
  // The posix_spawn functions return the error number and do not set errno, so rc goes straight to
  // fail. Actions run in the order they are added: the streams must be in place before everything
  // from 3 up is closed, as the child's pipe ends lie there.
  int rc = stdio_action(actions, 0, options.stdin_mode, in[0]);
  if (rc == 0) rc = stdio_action(actions, 1, options.stdout_mode, out[0]);
  if (rc == 0) rc = stdio_action(actions, 2, options.stderr_mode, err[0]);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions.fa, options.cwd->c_str());
  // Descriptors that other code opened without close-on-exec stay out of the child too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (rc != 0) return fail(rc);

  // The child starts with no blocked signals and the signals this process ignores at their
  // default actions, whatever this process or the spawning thread has set.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : kIgnoredSignals) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers lead into the strings of `options`, which must stay unchanged until the spawn
  // call returns; a null pointer ends each list.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  rc = options.search_path ? ::posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), env)
                           : ::posix_spawn(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), env);
  if (rc != 0) return fail(rc);
  // This process must drop its copies of the child's ends. While it held the write end of stdout,
  // reading would not reach the end of the pipe; while it held the read end of stdin, writing to a
  // child that is gone would not fail.
  in[0].reset();
  out[0].reset();
  err[0].reset();

  Fd pidfd(pidfd_open(pid));
  error_code ec;
  stream_descriptor pidfd_desc(ex);
  if (pidfd.get() < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    pidfd_desc.assign(pidfd.get(), ec);
    // Ownership passes to the asio descriptor only once assign has succeeded; until then the Fd
    // closes it.
    if (!ec) pidfd.release();
  }
  if (ec) {
    // Without a pidfd the child cannot be waited for on the runtime: end it here.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(ec.value());
  }
  Process proc(pid, std::move(pidfd_desc));

  // Wraps one of our pipe ends for asio. A stream without a pipe gives nullopt and no error. The
  // first failure stays in the shared `ec`, so later calls do nothing and the check after them
  // sees it.
  auto adopt = [&](Fd& fd) -> std::optional<stream_descriptor> {
    if (fd.get() < 0 || ec) return std::nullopt;
    stream_descriptor d(ex);
    d.assign(fd.get(), ec);
    if (ec) return std::nullopt;
    fd.release();
    return d;
  };
  if (auto d = adopt(in[1])) proc.stdin_.emplace(std::move(*d));
  if (auto d = adopt(out[1])) proc.stdout_.emplace(std::move(*d));
  if (auto d = adopt(err[1])) proc.stderr_.emplace(std::move(*d));
  if (ec) {
    (void)proc.kill(SIGKILL);
    return fail(ec.value());  // proc reaps the child in the background
  }
  return proc;
}

Process::Process(pid_t pid, stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

// exchange empties each optional of the source, where a plain move would leave it engaged. With
// pidfd_ empty, the source's destructor does not try to reap the child.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, std::nullopt)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Lets go of the child held so far, with its pipes, before taking over the other; the check
    // above keeps self-assignment from dropping its own child.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, std::nullopt);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  // Closes only the pipe ends that were not taken; a reader or writer handed out earlier lives on.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // A status already stored means the child has been reaped and its pid may belong to another
  // process, so waitpid must not be called on it again.
  if (pidfd_ && !status_) {
    int status;
    if (try_reap(pid_, &status) == 0) {
      auto fd = std::make_shared<stream_descriptor>(std::move(*pidfd_));
      fd->async_wait(stream_descriptor::wait_read, BackgroundReaper{fd, pid_});
    }
  }
  pidfd_.reset();
  status_.reset();
  pid_ = -1;
}

Task<Result<ExitStatus>> Process::wait() {
  if (status_) co_return *status_;
  if (!pidfd_) co_return error("wait: no child");
  for (;;) {
    int status = 0;
    // Reaping comes before waiting, so a child that has already ended is answered at once. The
    // pidfd turns readable when the child ends, and the next pass collects the status. Cancelling
    // the wait stores nothing, so wait can be called again.
    pid_t r = try_reap(pid_, &status);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      co_return *status_;
    }
    if (r < 0) co_return error(errno_text(errno));
    auto [ec] =
        co_await pidfd_->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return error(ec.message());
  }
}

Outcome Process::kill(int signal) {
  // Through the pidfd, a signal can never reach another process that reuses the pid.
  if (!pidfd_) return error(errno_text(ESRCH));
  if (pidfd_send_signal(pidfd_->native_handle(), signal) != 0) return error(errno_text(errno));
  return {};
}

}  // namespace tolvane::util
