/*
 * Checks how the home directory, port and addresses are derived from environment variables and the
 * account database, and how private directories and the endpoint file appear on disk. Tests that
 * depend on a variable hold an EnvVar on the stack, call the functions, and let its destructor put
 * the old value back. The filesystem tests use PrivateDirTest, which gives each test its own
 * temporary directory and a fixed umask, so mode_of can compare exact permission bits. Environment
 * and umask are process-wide, so these tests rely on running one after another.
 */
#include "state/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace tolvane::paths {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers here pass string literals. The old value is copied, because a later setenv may
  // invalidate what getenv returned.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // nullopt removes the variable, while an empty string sets it to empty; the tests depend on
    // that difference.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent is removed again rather than left behind as an empty one.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, possibly after a later change.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and path_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tolvane-paths-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits. If stat fails,
// the expectation records it and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PathsTest, HomeFromTolvaneHomeIsUsedUnchanged) {
  EnvVar home("TOLVANE_HOME", "/tmp/x");
  EXPECT_EQ(tolvane_home(), fs::path("/tmp/x"));
  EXPECT_EQ(runtime_dir(), fs::path("/tmp/x/kubernetes/runtime"));
  EXPECT_EQ(connectors_dir(), fs::path("/tmp/x/kubernetes/connectors"));
  EXPECT_EQ(kubeconfigs_dir(), fs::path("/tmp/x/kubernetes/kubeconfigs"));
  EXPECT_EQ(state_dir(), fs::path("/tmp/x/kubernetes/state"));
  EXPECT_EQ(real_key_path(), fs::path("/tmp/x/kubernetes/runtime/engine-key.pem"));
  EXPECT_EQ(real_chain_path(), fs::path("/tmp/x/kubernetes/runtime/engine-fullchain.pem"));
  EXPECT_EQ(cert_path(), fs::path("/tmp/x/kubernetes/runtime/ca-cert.pem"));
  EXPECT_EQ(appserver_lock_path(), fs::path("/tmp/x/kubernetes/runtime/appserver.lock"));
  EXPECT_EQ(handshake_token_path(), fs::path("/tmp/x/kubernetes/runtime/handshake.token"));
}

TEST(PathsTest, EmptyTolvaneHomeGivesPathsRelativeToTheWorkingDirectory) {
  EnvVar home("TOLVANE_HOME", "");
  // Set but empty still counts as set: there is no fallback to HOME, and joining onto an empty
  // path gives a relative one.
  EXPECT_EQ(tolvane_home(), fs::path());
  EXPECT_EQ(runtime_dir(), fs::path("kubernetes/runtime"));
  EXPECT_TRUE(runtime_dir().is_relative());
}

TEST(PathsTest, TolvaneHomeKeepsSurroundingSpaces) {
  EnvVar home("TOLVANE_HOME", " /tmp/x ");
  EXPECT_EQ(runtime_dir(), fs::path(" /tmp/x ") / "kubernetes" / "runtime");
}

TEST(PathsTest, EnvironmentChangesAreSeenByTheNextCall) {
  EnvVar home("TOLVANE_HOME", "/tmp/a");
  EXPECT_EQ(state_dir(), fs::path("/tmp/a/kubernetes/state"));
  ::setenv("TOLVANE_HOME", "/tmp/b", 1);
  // Fails if the first result were cached. The bare setenv above needs no guard of its own, since
  // the destructor of home restores the value from before the test.
  EXPECT_EQ(state_dir(), fs::path("/tmp/b/kubernetes/state"));
}

TEST(PathsTest, HomeFallsBackToHomeVariable) {
  EnvVar tolvane("TOLVANE_HOME", std::nullopt);
  EnvVar home("HOME", "/Users/a");
  EXPECT_EQ(tolvane_home(), fs::path("/Users/a/.tolvane"));
}

TEST(PathsTest, TolvaneHomeThatIsNotUtf8CountsAsUnset) {
  // The byte 0xff never occurs in valid UTF-8, so the lookup is expected to move on to HOME.
  EnvVar tolvane("TOLVANE_HOME", "/tmp/\xff");
  EnvVar home("HOME", "/Users/a");
  EXPECT_EQ(tolvane_home(), fs::path("/Users/a/.tolvane"));
}

TEST(PathsTest, EmptyHomeLeavesTheAccountDatabaseToDecide) {
  EnvVar tolvane("TOLVANE_HOME", std::nullopt);
  EnvVar home("HOME", "");
  // The result depends on the user running the test, so the expectation comes from the same kind
  // of account lookup. With no usable directory there, the current directory is expected.
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    EXPECT_EQ(tolvane_home(), fs::path("./.tolvane"));
  } else {
    EXPECT_EQ(tolvane_home(), fs::path(pw->pw_dir) / ".tolvane");
  }
}

// Rejected text and an unset variable both give 50054, while "0" is accepted as 0. The rows 65535
// and 65536 sit on either side of the 16-bit limit.
TEST(PathsTest, PortGrammar) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t want;
  };
  const Case cases[] = {
      {std::nullopt, 50054},
      {"8080", 8080},
      {" 8080 ", 8080},
      {"\t8080\n", 8080},
      {"\u00a08080\u3000", 8080},  // Unicode white space is trimmed too
      {"+8080", 8080},
      {"-1", 50054},
      {"65535", 65535},
      {"65536", 50054},
      {"99999999999999999999", 50054},
      {"80a", 50054},
      {"8 080", 50054},
      {"", 50054},
      {"+", 50054},
      {"-", 50054},
      {"++80", 50054},
      {"0", 0},
      {"00080", 80},
      {"\uff18\uff10", 50054},  // full-width digits are not ASCII digits
      {"80\xff", 50054},        // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // Constructed anew for each row, so the old value is back before the next row is set.
    EnvVar port_var("TOLVANE_KUBERNETES_PORT", c.value);
    EXPECT_EQ(port(), c.want) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(PathsTest, AddressesUseThePort) {
  {
    // The inner scope restores the variable before the second EnvVar saves it.
    EnvVar port_var("TOLVANE_KUBERNETES_PORT", std::nullopt);
    EXPECT_EQ(bind_addr(), "127.0.0.1:50054");
    EXPECT_EQ(endpoint(), std::string("https://") + TOLVANE_PUBLIC_ENGINE_HOST + ":50054");
  }
  EnvVar port_var("TOLVANE_KUBERNETES_PORT", "8443");
  EXPECT_EQ(bind_addr(), "127.0.0.1:8443");
  EXPECT_EQ(endpoint(), std::string("https://") + TOLVANE_PUBLIC_ENGINE_HOST + ":8443");
}

class PrivateDirTest : public ::testing::Test {
 protected:
  // With umask 022, a directory requested with 0777 ends up as 0755, whatever umask the test
  // runner was started with.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateDirTest, CreatesMissingParentsAndRestrictsOnlyTheLast) {
  const fs::path dir = tmp_.path() / "a" / "b";
  auto got = ensure_private_dir(dir);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, dir);
  // The parent keeps the ordinary 0777 & ~022 = 0755; only the last component is narrowed to 0700.
  EXPECT_EQ(mode_of(tmp_.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PrivateDirTest, ReappliesModeToAnExistingDirectory) {
  const fs::path dir = tmp_.path() / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto got = ensure_private_dir(dir);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The directory already existed as 0755, so passing a mode at creation could not give this
  // result; the mode has to be changed afterwards.
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PrivateDirTest, RegularFileFailsWithTheOsError) {
  const fs::path file = tmp_.path() / "plain";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // call.
  std::ofstream(file) << "x";
  auto got = ensure_private_dir(file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, std::strerror(EEXIST));

  // Here the file is a parent component rather than the target, hence a different errno.
  auto below = ensure_private_dir(file / "sub");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().message, std::strerror(ENOTDIR));
}

TEST_F(PrivateDirTest, ConcurrentCallsOnTheSameDirectoryAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    // All four levels are missing at the start of each round, so eight threads race to create
    // every one of them. A thread that finds a level already made must still succeed.
    const fs::path dir = tmp_.path() / std::to_string(round) / "x" / "y" / "z";
    std::vector<std::thread> threads;
    // One int per thread, sized up front, lets the threads write without a lock; vector<bool>
    // would pack neighbours into shared bytes.
    std::vector<int> ok(8, 0);
    for (std::size_t i = 0; i < ok.size(); ++i) {
      // i is captured by value because the loop changes it; dir and ok may be references because
      // the threads are joined within the round.
      threads.emplace_back([&, i] { ok[i] = ensure_private_dir(dir).ok() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1) << "round " << round;
  }
}

TEST_F(PrivateDirTest, RuntimeDirAndEndpointFile) {
  EnvVar home("TOLVANE_HOME", tmp_.path().string());
  auto dir = ensure_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, tmp_.path() / "kubernetes" / "runtime");
  EXPECT_EQ(mode_of(*dir), 0700u);

  const fs::path file = *dir / "appserver.endpoint";
  ASSERT_TRUE(write_appserver_endpoint("https://engine.example:50054").ok());
  // read_file returns an empty string for an unreadable file, so this match also shows that the
  // file exists.
  EXPECT_EQ(read_file(file), "https://engine.example:50054");
  // A shorter second text replaces the whole content.
  ASSERT_TRUE(write_appserver_endpoint("https://e:1").ok());
  EXPECT_EQ(read_file(file), "https://e:1");
}

TEST_F(PrivateDirTest, EndpointWriteCreatesTheRuntimeDirectory) {
  // Nothing under "fresh" exists yet and ensure_runtime_dir is not called first, so the write has
  // to create the whole chain.
  EnvVar home("TOLVANE_HOME", (tmp_.path() / "fresh").string());
  ASSERT_TRUE(write_appserver_endpoint("x").ok());
  EXPECT_EQ(mode_of(tmp_.path() / "fresh" / "kubernetes" / "runtime"), 0700u);
  EXPECT_EQ(read_file(tmp_.path() / "fresh" / "kubernetes" / "runtime" / "appserver.endpoint"), "x");
}

TEST_F(PrivateDirTest, EndpointWriteReportsTheDirectoryError) {
  const fs::path blocker = tmp_.path() / "blocker";
  std::ofstream(blocker) << "x";
  // Home is a regular file, so creating "kubernetes" below it fails with ENOTDIR, and the write
  // must pass that error on.
  EnvVar home("TOLVANE_HOME", blocker.string());
  auto got = write_appserver_endpoint("x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, std::strerror(ENOTDIR));
}

}  // namespace
}  // namespace tolvane::paths
