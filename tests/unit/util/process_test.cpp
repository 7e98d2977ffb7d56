/*
 * Runs real programs and checks how Process starts them, connects their pipes, reports their end
 * and cleans up after them. Most tests spawn on the test thread, take the pipe ends they need, and
 * hand a coroutine to the pool that reads the output to its end before waiting for the exit. The
 * coroutine's result returns through a future, so the expectations on it run on the test thread.
 * The tests without the fixture that spawn use a bare io_context, which does nothing until the
 * test runs it. Several checks read /proc and therefore need Linux.
 */
#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane::util {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs a coroutine on the pool and blocks until it is done. Like every task that
// races operations with `||`, it runs on a strand of its own.
template <class F>
auto run(asio::thread_pool& pool, F f) {
  // The strand keeps the branches of a `||` from running at the same time on different pool
  // threads. co_spawn holds the moved-in callable until its coroutine ends, so a temporary lambda
  // with captures is fine. get() rethrows whatever the coroutine threw, which fails the test.
  return asio::co_spawn(asio::make_strand(pool), std::move(f), asio::use_future).get();
}

// A program found on PATH; the other options are set by the caller.
SpawnOptions program(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.search_path = true;
  return options;
}

SpawnOptions shell(std::string script) { return program({"sh", "-c", std::move(script)}); }

// Every line up to the end of the pipe.
Task<std::vector<std::string>> lines_of(PipeReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    // There are two layers to unpack: the outer result carries a read error, and the inner
    // optional is empty at the end of the pipe. A blank line is a present but empty string, so it
    // does not stop the loop.
    auto line = co_await reader.read_line();
    if (!line.ok()) throw std::runtime_error(line.error().message);
    if (!*line) co_return lines;
    lines.push_back(**line);
  }
}

// The listing includes the descriptor that the directory iterator itself opens. It takes the
// lowest free number, so two calls with the same descriptors open give equal sets.
std::set<std::string> open_fds() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

class ProcessTest : public ::testing::Test {
 protected:
  Process spawn(const SpawnOptions& options) {
    auto p = Process::spawn(pool_.get_executor(), options);
    // Throws because the ASSERT macros cannot be used in a function that returns a value; the
    // exception ends the test.
    if (!p.ok()) throw std::runtime_error(p.error().message);
    return std::move(p).value();
  }

  // Each test gets a new fixture and so its own four threads. Processes and pipe ends are locals
  // of the test body and are gone before the pool is destroyed.
  asio::thread_pool pool_{4};
};

TEST_F(ProcessTest, EchoesThroughStdinAndStdout) {
  Process cat = spawn(program({"cat"}));
  auto in = cat.take_stdin();
  auto out = cat.take_stdout();
  ASSERT_TRUE(in && out);
  auto [lines, status] = run(pool_, [&]() -> Task<std::pair<std::vector<std::string>, ExitStatus>> {
    // Covers three endings: a plain newline, a carriage return with newline, and no terminator at
    // all. The expected lines show that the carriage return is dropped and the unfinished last
    // line is still delivered.
    Outcome w = co_await in->write("hello\nwindows\r\nlast line without end");
    EXPECT_TRUE(w.ok());
    // cat ends only when its input does. Without this close, the read below would never see the
    // end of the pipe.
    in->close();
    auto lines = co_await lines_of(*out);
    auto status = co_await cat.wait();
    co_return std::pair{lines, status.value()};
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "windows", "last line without end"}));
  EXPECT_TRUE(status.success());
  EXPECT_EQ(status.describe(), "exit status: 0");
}

TEST_F(ProcessTest, ReadsStderrLinesAndTheExitCode) {
  std::string long_line(20000, 'x');  // spans several reads
  // On stderr the printf begins with a newline straight after err1's own, which makes the blank
  // second line. The long line follows with a carriage return and newline, then err2 without a
  // terminator: four lines in all.
  Process p = spawn(
      shell("echo out; echo err1 >&2; printf '\\n%s\\r\\n' " + long_line + " >&2; printf err2 >&2; exit 3"));
  auto out = p.take_stdout();
  auto err = p.take_stderr();
  auto [out_lines, err_lines, status] =
      run(pool_, [&]() -> Task<std::tuple<std::vector<std::string>, std::vector<std::string>, ExitStatus>> {
        // Stdout is read to its end, which comes when the child exits, before stderr is touched.
        // The stderr text must therefore fit in the pipe buffer: a little over 20000 bytes against
        // the usual 64 KiB on Linux. Much more would block the child and this read with it.
        auto o = co_await lines_of(*out);
        auto e = co_await lines_of(*err);
        auto s = co_await p.wait();
        co_return std::tuple{o, e, s.value()};
      });
  EXPECT_EQ(out_lines, std::vector<std::string>{"out"});
  EXPECT_EQ(err_lines, (std::vector<std::string>{"err1", "", long_line, "err2"}));
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_FALSE(status.signal);
  EXPECT_EQ(status.describe(), "exit status: 3");
}

TEST_F(ProcessTest, ReadAllTakesWhatFollowsTheLinesAlreadyRead) {
  Process p = spawn(shell("printf 'head\\nrest\\nof it'"));
  auto out = p.take_stdout();
  auto [first, rest] = run(pool_, [&]() -> Task<std::pair<std::string, std::string>> {
    auto line = co_await out->read_line();
    // Bytes that the reader fetched along with the first line must appear here too, ahead of
    // anything read later.
    auto all = co_await out->read_all();
    (void)co_await p.wait();
    co_return std::pair{line.value().value(), all.value()};
  });
  EXPECT_EQ(first, "head");
  EXPECT_EQ(rest, "rest\nof it");
}

TEST_F(ProcessTest, BoundedReadsOfAChildThatPrintsWithoutEnd) {
  // `yes` never ends by itself: the bounded read returns while it still prints.
  Process endless = spawn(program({"yes", "garbage"}));
  auto out = endless.take_stdout();
  // Results go through std::optional: a future needs a default-constructible value.
  using Read = std::optional<Result<std::string>>;
  Read bounded = run(pool_, [&]() -> Task<Read> { co_return co_await out->read_all(100000); });
  ASSERT_FALSE(bounded->ok());
  EXPECT_EQ(bounded->error().message, "more than 100000 bytes");
  // This child does not stop by itself, so it has to be killed before the wait at the end of the
  // test.
  ASSERT_TRUE(endless.kill().ok());

  Process fits = spawn(shell("printf 12345"));
  auto fits_out = fits.take_stdout();
  // The limit is inclusive: five bytes with a limit of 5 succeed, and only a longer output is an
  // error.
  Read exact = run(pool_, [&]() -> Task<Read> { co_return co_await fits_out->read_all(5); });
  EXPECT_EQ(exact->value(), "12345");

  // The tail keeps only the last bytes of an output far larger than it.
  Process many = spawn(shell("i=0; while [ $i -lt 3000 ]; do echo line $i; i=$((i+1)); done"));
  auto many_out = many.take_stdout();
  Read tail = run(pool_, [&]() -> Task<Read> { co_return co_await many_out->read_tail(20); });
  EXPECT_EQ(tail->value(), "line 2998\nline 2999\n");
  // All three children are reaped together once their output has been checked.
  run(pool_, [&]() -> Task<void> {
    (void)co_await endless.wait();
    (void)co_await fits.wait();
    (void)co_await many.wait();
  });
}

TEST(ExitStatus, Describe) {
  // Sets only the exit code and leaves the signal empty, as for a child that ended by itself;
  // killed does the reverse. describe() picks its wording from which of the two is present.
  auto exited = [](int code) {
    ExitStatus s;
    s.exit_code = code;
    return s;
  };
  auto killed = [](int signal, bool core) {
    ExitStatus s;
    s.signal = signal;
    s.core_dumped = core;
    return s;
  };
  struct Case {
    ExitStatus status;
    std::string text;
  };
  // With glibc SIGRTMIN is a function call and not a constant, so the last row builds its number
  // at run time.
  const Case cases[] = {
      {exited(0), "exit status: 0"},
      {exited(1), "exit status: 1"},
      {killed(SIGKILL, false), "signal: 9 (SIGKILL)"},
      {killed(SIGTERM, false), "signal: 15 (SIGTERM)"},
      {killed(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)"},
      {killed(SIGRTMIN + 3, false), "signal: " + std::to_string(SIGRTMIN + 3)},  // no short name
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.describe(), c.text);
}

TEST_F(ProcessTest, KilledChildEndsBySignalAndCannotBeSignalledAfterReaping) {
  Process p = spawn(program({"sleep", "30"}));
  ASSERT_TRUE(p.kill(SIGKILL).ok());
  ExitStatus status = run(pool_, [&]() -> Task<ExitStatus> { co_return (co_await p.wait()).value(); });
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.exit_code);
  EXPECT_FALSE(status.success());
  EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
  // wait() has reaped the child, so the system may give its pid to an unrelated process. The call
  // has to fail with the text for ESRCH and must not signal that number.
  auto again = p.kill(SIGTERM);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "No such process");
}

TEST_F(ProcessTest, CancelledWaitLeavesTheProcessUsable) {
  Process p = spawn(program({"sleep", "30"}));
  ExitStatus status = run(pool_, [&]() -> Task<ExitStatus> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 10ms);
    // The first branch to finish cancels the other. The timer needs 10 ms against the child's 30
    // seconds, so the result holds index 1, the timer, and the wait is the one cancelled.
    auto first = co_await (p.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(p.kill(SIGTERM).ok());
    // A second wait on the same object must still deliver the status, so the cancelled one may not
    // have used it up.
    co_return (co_await p.wait()).value();
  });
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST(ProcessSpawn, MissingProgramGivesTheLabelAndTheSystemText) {
  asio::io_context ctx;
  auto labelled = [](SpawnOptions o, std::string label) {
    o.label = std::move(label);
    return o;
  };
  SpawnOptions absolute;
  // No label is set here, so the message falls back to the first argument.
  absolute.argv = {"/nonexistent/tolvane"};
  SpawnOptions bad_dir = program({"sh"});
  // sh itself exists and only the directory is missing. The message still names the program, with
  // the system's text for the failed directory change.
  bad_dir.cwd = "/nonexistent-dir";
  struct Case {
    SpawnOptions options;
    const char* message;
  };
  const Case cases[] = {
      {labelled(program({"tolvane-no-such-program"}), "spawn helm"), "spawn helm: No such file or directory"},
      {absolute, "spawn /nonexistent/tolvane: No such file or directory"},
      {bad_dir, "spawn sh: No such file or directory"},
      {labelled(program({}), "spawn helm"), "spawn helm: no program given"},
  };
  auto before = open_fds();
  for (const auto& c : cases) {
    // The context is never run, so each failure has to come back from the call itself and not from
    // a later handler.
    auto p = Process::spawn(ctx.get_executor(), c.options);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, c.message);
  }
  EXPECT_EQ(open_fds(), before);  // no pipe end left behind
}

TEST_F(ProcessTest, ChildSeesOnlyItsStandardStreams) {
  // Opened without close-on-exec, as other code might: still not inherited.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // /proc/self is the process that looks it up, so ls lists its own descriptors. The stray one
  // must stay open until the spawn is over, or there would be nothing to inherit.
  Process p = spawn(shell("ls /proc/self/fd"));
  ::close(stray);
  auto out = p.take_stdout();
  auto lines = run(pool_, [&]() -> Task<std::vector<std::string>> {
    auto lines = co_await lines_of(*out);
    (void)co_await p.wait();
    co_return lines;
  });
  // 3 is the directory that ls itself opens.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalState) {
  // The spawning thread blocks a signal, and this process ignores what the engine ignores.
  struct sigaction before[std::size(kIgnoredSignals)];
  // A null new action only reads the current one. The old dispositions are saved because
  // ignore_signals changes the whole process, which other tests share.
  for (std::size_t i = 0; i < std::size(kIgnoredSignals); ++i) ::sigaction(kIgnoredSignals[i], nullptr, &before[i]);
  ignore_signals();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The signal mask belongs to the calling thread, and a new process starts with the mask of the
  // thread that creates it. So the signal is blocked on this thread just before the spawn.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // grep reads its own status file and prints two lines, the masks of blocked and of ignored
  // signals.
  Process p = spawn(program({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (std::size_t i = 0; i < std::size(kIgnoredSignals); ++i) ::sigaction(kIgnoredSignals[i], &before[i], nullptr);
  auto out = p.take_stdout();
  auto lines = run(pool_, [&]() -> Task<std::vector<std::string>> {
    auto lines = co_await lines_of(*out);
    (void)co_await p.wait();
    co_return lines;
  });
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // The mask is hexadecimal after the colon, and stoull skips the tab in front of it. Signal n
    // is bit n - 1: an ignored SIGPIPE, number 13, would show as 0x1000.
    auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (line.starts_with("SigBlk")) {
      EXPECT_EQ(mask, 0u) << line;
    } else {
      // Only the signals ignored above are checked, since others may have been ignored already by
      // whatever started the tests.
      for (int signal : kIgnoredSignals) EXPECT_EQ(mask & (1ull << (signal - 1)), 0u) << line << " " << signal;
    }
  }
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
  ::setenv("TOLVANE_PROCESS_TEST", "inherited", 1);
  Process inherit = spawn(shell("echo \"$TOLVANE_PROCESS_TEST\""));
  SpawnOptions options;
  // The shell is given by its full path, so no PATH search is involved. `${NAME-unset}` prints
  // "unset" only if the variable does not exist, which tells a missing variable from an empty one.
  options.argv = {"/bin/sh", "-c", "echo \"$FOO\"; echo \"${TOLVANE_PROCESS_TEST-unset}\"; pwd"};
  options.env = std::vector<std::string>{"FOO=bar"};
  options.cwd = "/";
  // Spawned while the variable is still set in this process, so "unset" in the output shows that
  // the given list replaces the environment and does not add to it.
  Process given = spawn(options);
  ::unsetenv("TOLVANE_PROCESS_TEST");
  auto a = inherit.take_stdout();
  auto b = given.take_stdout();
  auto [inherited, explicit_env] =
      run(pool_, [&]() -> Task<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        auto x = co_await lines_of(*a);
        auto y = co_await lines_of(*b);
        (void)co_await inherit.wait();
        (void)co_await given.wait();
        co_return std::pair{x, y};
      });
  EXPECT_EQ(inherited, std::vector<std::string>{"inherited"});
  EXPECT_EQ(explicit_env, (std::vector<std::string>{"bar", "unset", "/"}));
}

TEST_F(ProcessTest, NullStdinReadsNothing) {
  SpawnOptions options = program({"cat"});
  options.stdin_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  Process p = spawn(options);
  // Only a piped stream has an end to take; a stream in null mode gives nothing.
  EXPECT_FALSE(p.take_stdin());
  EXPECT_FALSE(p.take_stderr());
  auto out = p.take_stdout();
  auto [all, status] = run(pool_, [&]() -> Task<std::pair<std::string, ExitStatus>> {
    // cat finds the end of its input at once, so the output is empty and the exit is still a
    // success.
    auto all = co_await out->read_all();
    auto status = co_await p.wait();
    co_return std::pair{all.value(), status.value()};
  });
  EXPECT_EQ(all, "");
  EXPECT_TRUE(status.success());
}

TEST_F(ProcessTest, WritingToAChildThatClosedItsInputIsAnError) {
  Process p = spawn(program({"true"}));
  auto in = p.take_stdin();
  auto result = run(pool_, [&]() -> Task<Outcome> {
    (void)co_await p.wait();
    // Writing starts only after the child has been reaped, so its end of the pipe is closed by
    // then. A write to a live child could place bytes in the pipe buffer before any error.
    co_return co_await in->write(std::string(100000, 'x'));
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Broken pipe");
}

TEST(ProcessLifetime, DroppingARunningChildLeaksNoDescriptorAndNoZombie) {
  asio::io_context ctx;
  {
    // Warm up the runtime so that its own descriptors exist before counting.
    auto p = Process::spawn(ctx.get_executor(), program({"true"}));
    ASSERT_TRUE(p.ok());
    asio::co_spawn(
        ctx, [&]() -> Task<void> { (void)co_await p->wait(); }, asio::detached);
    ctx.run();
    // run() returned because no work was left, which leaves the context stopped. Without the
    // restart, the run() further down would return at once and reap nothing.
    ctx.restart();
  }
  auto before = open_fds();
  pid_t pid;
  {
    // The inner scope destroys the Process while its child still sleeps. The pid is copied out
    // first, as it is the only handle on the child afterwards.
    auto p = Process::spawn(ctx.get_executor(), program({"sleep", "30"}));
    ASSERT_TRUE(p.ok());
    pid = p->pid();
  }
  // Not killed by the drop: still running.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ctx.run();  // returns once the background reap is done
  // Cleared so that the ECHILD checked below comes from this waitpid. That error means that the
  // process has no such child any more, not even a zombie; WNOHANG keeps the call from blocking if
  // it does.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace tolvane::util
