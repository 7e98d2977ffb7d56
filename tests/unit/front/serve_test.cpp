/*
 * Tests the steps by which an engine takes over from an older one, using real files and child
 * processes: the handshake token, the lock file naming the holder's pid, the decision whether that
 * pid is an engine to be stopped, and the panic log. The fixture points TOLVANE_HOME at a
 * temporary directory, so the paths resolve there and not in the user's home. Lock tests write a
 * holder into the file, run take_spawn_lock on a local io_context, then compare what it printed,
 * how the holder fared and what the file says.
 */
#include "front/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "state/paths.h"

namespace tolvane::front::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using panic::describe_exception;
using panic::panic_description;
using panic::PanicBarrier;
using panic::record_panic;

// A missing file reads as an empty string, so a comparison with the expected text fails instead of
// throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A private engine home for each test.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/serve_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
    // Comes after the variable is set, so that the directory is made in the private home. A failed
    // assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_HOME");
    std::error_code ignored;
    // The error_code form does not throw, so a failed cleanup does not fail the test. A Child in
    // the test body is already destroyed by now, so no fake engine still runs from this directory.
    fs::remove_all(home_, ignored);
  }

  // Runs take_spawn_lock to its end; gives what it printed on the standard error stream.
  std::string take_lock() {
    asio::io_context io;
    testing::internal::CaptureStderr();
    std::future<Outcome> done = asio::co_spawn(io, take_spawn_lock(), asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready when it is read below,
    // and whatever was printed falls inside the capture.
    io.run();
    Outcome outcome = done.get();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.ok()) << outcome.error().message;
    return printed;
  }

  std::string lock_text() { return read_text(paths::appserver_lock_path()); }

  fs::path home_;
};

// A child process whose end is collected at once by a thread of its own, so that it never
// lingers as a zombie that signal 0 still finds.
class Child {
 public:
  // Runs `program` with `arg`; with `ignore_term` the child ignores SIGTERM.
  Child(const std::string& program, const std::string& arg, bool ignore_term) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // An ignored signal stays ignored across exec, whereas a handler would be reset, so sleep
      // itself inherits this.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::promise<int> status;
    ended_ = status.get_future();
    // The promise moves into the thread, which is the only one to wait for the pid; mutable is
    // needed because set_value changes the promise.
    reaper_ = std::thread([pid = pid_, status = std::move(status)]() mutable {
      int wstatus = 0;
      // A signal may interrupt the wait; only then is it tried again.
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      status.set_value(wstatus);
    });
    // Wait for the exec, so /proc shows the program and not a copy of this test.
    for (int i = 0; i < 200; ++i) {
      // readlink adds no terminating zero, so the string is built from the returned length. Until
      // the exec, the link names the test binary. The loop gives up after about a second (200
      // times 5 ms) without failing.
      char target[4096];
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target, sizeof target);
      if (n > 0 && std::string(target, n).find(fs::path(program).filename().string()) != std::string::npos)
        break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Child() {
    // The stored status is looked at first because a future whose value was taken can no longer be
    // waited on. A child that has ended is not signalled, since its pid has been collected and may
    // belong to another process.
    if (!status_ && ended_.wait_for(0s) != std::future_status::ready) ::kill(pid_, SIGKILL);
    // Must follow the kill, or the join would last as long as the child's sleep.
    reaper_.join();
  }

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, or nothing within `limit`.
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    if (!status_) status_ = ended_.get();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::future<int> ended_;
  std::optional<int> status_;
  std::thread reaper_;
};

// A copy of sleep under the engine's name.
fs::path fake_engine(const fs::path& dir) {
  fs::path exe = dir / "tolvane-kubernetes";
  // A copy and not a symbolic link: /proc shows the resolved file, so a link would still appear as
  // sleep.
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  // Mode 0755: others may execute it too, which the test with another user needs.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return exe;
}

// ---- handshake token ----------------------------------------------------------------------

TEST_F(ServeTest, TokenIs48LowerHexAndFreshEachTime) {
  Result<std::string> a = mint_token();
  Result<std::string> b = mint_token();
  ASSERT_TRUE(a.ok() && b.ok());
  // 48 hex digits carry 24 bytes.
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(ServeTest, TokenFileHoldsOnlyTheTokenWithMode0600) {
  const fs::path file = paths::handshake_token_path();
  // An older, longer, world-readable file is replaced whole.
  write_text(file, std::string(100, 'x'));
  ::chmod(file.c_str(), 0644);
  // With the mask at 0 the file gets exactly the mode the code asks for. The old mask is put back
  // before any assertion can leave the test.
  mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  Outcome written = write_token_0600("0123456789abcdef0123456789abcdef0123456789abcdef");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_text(file), "0123456789abcdef0123456789abcdef0123456789abcdef");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must
  // be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else is left in the runtime directory.
  int entries = 0;
  // The lock is not taken in this test, so the token should be alone; a temporary file left behind
  // by the write would be counted.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths::runtime_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ServeTest, TokenWriteFailureIsReported) {
  fs::remove_all(paths::runtime_dir());
  Outcome written = write_token_0600("ab");
  ASSERT_FALSE(written.ok());
  // The message is the system's own text for the error, with nothing added.
  EXPECT_EQ(written.error().message, "No such file or directory");
}

// ---- lock holder and engine identity ------------------------------------------------------

TEST(LockHolder, ParsesAsTheLockFileIsRead) {
  struct Case {
    const char* text;
    // Blanks around the number are skipped, one sign is allowed, and the rest must be decimal
    // digits within 32 signed bits: 2147483647 is read, 2147483648 is one too many. Negative
    // values are read too; refusing them as pids is left to pid_alive.
    std::optional<std::int32_t> holder;
  } cases[] = {
      {"4242", 4242},
      {"  \t4242\n", 4242},
      {"+4242", 4242},
      {"-17", -17},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"abc", std::nullopt},
      {"42a", std::nullopt},
      {"4 2", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lock_holder(c.text), c.holder) << '"' << c.text << '"';
}

// The last path component must match to the letter, so a directory of that name does not count.
// Linux adds " (deleted)" to the link of a program whose file has been removed, and an engine
// still running from such a file must be recognized.
TEST(EngineIdentity, OnlyTheExactProgramNameCounts) {
  struct Case {
    const char* exe;
    bool engine;
  } cases[] = {
      {"/opt/tolvane/bin/tolvane-kubernetes", true},
      {"tolvane-kubernetes", true},
      {"/opt/tolvane/bin/tolvane-kubernetes (deleted)", true},
      {"/opt/tolvane/bin/tolvane-kubernetes-old", false},
      {"/opt/tolvane/bin/Tolvane-Kubernetes", false},
      {"/opt/tolvane/bin/xtolvane-kubernetes", false},
      {"/opt/tolvane-kubernetes/sleep", false},
      {"/usr/bin/sleep", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_engine_exe(c.exe), c.engine) << c.exe;
}

TEST(PidAlive, ProbesWithSignalZero) {
  EXPECT_TRUE(pid_alive(::getpid()));
  // To kill(), 0 means the caller's own process group and -1 every process it may signal. Both
  // would answer a probe, so they must be refused before the call.
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));
  pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // False only because the child was waited for above: a zombie still answers signal 0.
  EXPECT_FALSE(pid_alive(child));
}

TEST_F(ServeTest, AFakeEngineOfAnotherUserIsNotAnEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  ::chmod(home_.c_str(), 0755);
  // mkdtemp makes the directory accessible to its owner alone; the 0755 set above lets the other
  // user reach the program.
  const fs::path exe = fake_engine(home_);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, changing the group would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Gives the child time to exec; the assertions below confirm that it did.
  std::this_thread::sleep_for(200ms);
  // It runs the engine's name (root may read its exe link): only its owner disqualifies it.
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(is_engine_exe(std::string(target, n)));
  EXPECT_FALSE(process_is_kubernetes_engine(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// ---- spawn lock ---------------------------------------------------------------------------

TEST_F(ServeTest, MissingOrGarbledLockIsSimplyWritten) {
  // A null entry stands for no file at all. The cast gives every entry the same type, which the
  // braced list needs.
  for (const char* content : {static_cast<const char*>(nullptr), "", "garbage", "\xff\xfe"}) {
    if (content == nullptr) {
      fs::remove(paths::appserver_lock_path());
    } else {
      write_text(paths::appserver_lock_path(), content);
    }
    EXPECT_EQ(take_lock(), "");
    // The file holds the bare pid without a newline, and nothing of the earlier content.
    EXPECT_EQ(lock_text(), std::to_string(::getpid()));
  }
}

TEST_F(ServeTest, OwnPidIsOverwrittenSilently) {
  // This pid is alive, so it must be recognized as our own before any signal is considered. The
  // blanks show that the numbers are compared, not the text.
  write_text(paths::appserver_lock_path(), " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(take_lock(), "");
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
}

TEST_F(ServeTest, DeadHolderIsRemovedSilently) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been collected, so its pid no longer answers a probe.
  write_text(paths::appserver_lock_path(), std::to_string(child));
  EXPECT_EQ(take_lock(), "");
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
}

TEST_F(ServeTest, ForeignLiveProcessIsLeftAlone) {
  Child other("/bin/sleep", "30", false);
  write_text(paths::appserver_lock_path(), std::to_string(other.pid()));
  EXPECT_EQ(take_lock(), "tolvane-kubernetes: lock PID " + std::to_string(other.pid()) +
                             " is not an Tolvane kubernetes engine — not signalling it\n");
  // Still running after 300 ms: no signal reached it. The lock is taken over all the same.
  EXPECT_EQ(other.ended_within(300ms), std::nullopt);
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
}

TEST_F(ServeTest, OlderEngineIsTerminated) {
  Child older(fake_engine(home_).string(), "30", false);
  // Makes sure the copy passes for an engine; otherwise the lock would treat it as a foreign
  // process and the test would prove nothing about replacement.
  ASSERT_TRUE(process_is_kubernetes_engine(older.pid()));
  write_text(paths::appserver_lock_path(), std::to_string(older.pid()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(take_lock(), "tolvane-kubernetes: a kubernetes engine (pid " + std::to_string(older.pid()) +
                             ") holds the lock — replacing it\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // no SIGKILL grace was needed
  std::optional<int> status = older.ended_within(1s);
  ASSERT_TRUE(status.has_value());
  // WTERMSIG means something only for a process ended by a signal, so this is asserted first.
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
}

TEST_F(ServeTest, EngineIgnoringSigtermIsKilled) {
  Child stubborn(fake_engine(home_).string(), "30", true);
  write_text(paths::appserver_lock_path(), std::to_string(stubborn.pid()));
  const auto start = std::chrono::steady_clock::now();
  take_lock();
  // SIGTERM has no effect on this child, so taking the lock must last at least the 3 s grace
  // before SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  std::optional<int> status = stubborn.ended_within(1s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
}

TEST_F(ServeTest, UnwritableLockIsAnError) {
  fs::create_directory(paths::appserver_lock_path());  // a directory cannot be opened for writing
  asio::io_context io;
  // Spawned directly because the take_lock helper expects success.
  std::future<Outcome> done = asio::co_spawn(io, take_spawn_lock(), asio::use_future);
  io.run();
  Outcome outcome = done.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Is a directory");
}

// ---- panic records ------------------------------------------------------------------------

TEST(PanicDescription, NamesThePlaceWhenKnown) {
  EXPECT_EQ(panic_description("boom", boost::source_location("src/x.cpp", 12, "f", 7)),
            "panicked at src/x.cpp:12:7:\nboom");
  EXPECT_EQ(panic_description("boom", boost::source_location()), "panicked at <unknown>:\nboom");
  // An empty message leaves out the closing colon and the line break as well.
  EXPECT_EQ(panic_description("", boost::source_location()), "panicked at <unknown>");

  std::exception_ptr plain = std::make_exception_ptr(std::runtime_error("plain"));
  EXPECT_EQ(describe_exception(plain), "panicked at <unknown>:\nplain");
  std::exception_ptr located;
  try {
    // Attaches the location to the exception, where describe_exception finds it again. A plain
    // throw carries none and gives <unknown>.
    boost::throw_with_location(std::runtime_error("located"), boost::source_location("a.cpp", 3, "g", 9));
  } catch (...) {
    located = std::current_exception();
  }
  EXPECT_EQ(describe_exception(located), "panicked at a.cpp:3:9:\nlocated");
  // A thrown int is not a std::exception and has no text, so only the unknown place remains.
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "panicked at <unknown>");
}

TEST_F(ServeTest, PanicRecordsAreAppendedAndCreateTheDirectory) {
  fs::remove_all(paths::runtime_dir());
  record_panic("panicked at <unknown>:\nfirst");
  // The barrier takes the exception_ptr that co_spawn hands its completion handler, so it can
  // stand there directly. It must write the same form of record as the direct call above, after it
  // and not over it.
  PanicBarrier{}(std::make_exception_ptr(std::logic_error("second")));
  PanicBarrier{}(nullptr);  // a task that ended normally leaves no record
  EXPECT_EQ(read_text(paths::runtime_dir() / "engine.log"),
            "[panic] panicked at <unknown>:\nfirst\n[panic] panicked at <unknown>:\nsecond\n");
}

}  // namespace
}  // namespace tolvane::front::serve
