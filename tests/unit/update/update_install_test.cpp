// Self-update against a local release host (tests/doubles/release_host.mjs): the manifest,
// the install of a stand-in "newer engine" (a shell script) over a stand-in executable, the
// boot check and the staging task, and the re-exec hand-off. Whatever replaces a process
// image runs in a forked child, so the test process itself is never replaced.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "node_process.h"
#include "support.h"
#include "state/paths.h"
#include "update/selfupdate.h"

namespace tolvane::selfupdate {
namespace {

using test::read_file;
using test::run;
using test::TempDir;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ---- helpers ----

void write_file(const fs::path& path, std::string_view content) {
  // Making the parent folders first lets callers name nested targets such as
  // v1/kubernetes/stable/latest under an empty folder. Folders that already exist are left as they
  // are.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // content is in the file before the caller goes on to serve, run or read it, and truncation
  // means a shorter text leaves no tail of an older one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Computes the digest with OpenSSL directly, so the checksum a test puts in a manifest does not
// come from the install code that checks it. SHA-256 gives 32 bytes, which hex() turns into 64
// characters; ChecksumForms relies on that length.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// getline drops the line break and gives no extra entry for a final one: "a\n" becomes one line
// and "" becomes none. Tests that count printed lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets or clears environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  // Short form for one variable, passed on to the map constructor. Vars is declared further down,
  // which works because the class counts as complete inside a constructor's initializer list.
  EnvScope(const std::string& name, std::optional<std::string> value)
      : EnvScope(Vars{{name, std::move(value)}}) {}
  using Vars = std::map<std::string, std::optional<std::string>>;
  // Remembers each variable's old value before changing it. A value of nullopt asks for the
  // variable to be unset, which is different from setting it to an empty string.
  explicit EnvScope(Vars vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string at once, because the pointer getenv returned may
      // stop being valid when setenv or unsetenv changes the same variable.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // A variable that did not exist before is removed again rather than left empty, so code that
  // tells unset from empty sees the former state. Nested scopes must end in reverse order, which
  // block scoping gives.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps "not set" (nullopt) apart from "set but empty", so a test can show that a variable was
// really removed.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The release host double.
class ReleaseHost {
 public:
  explicit ReleaseHost(std::vector<std::string> args)
      : process_("doubles/release_host.mjs", std::move(args)) {}

  // The scheme changes only the prefix, not what the host speaks. An "https" address is useful
  // when the host was started with --cert and --key, as in UpdateHttpsTest.
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(process_.port());
  }

 private:
  test::NodeProcess process_;
};

// A stand-in for a newer engine. With "--version" it runs `on_version`; started any other
// way it writes its arguments, its TOLVANE_ variables and its open descriptors to `report`.
std::string engine_script(const std::string& on_version, const fs::path& report = "/dev/null") {
  // on_version is pasted in as shell code, so it can print, end with its own exit status or kill
  // the shell; otherwise the branch exits with 0. printf repeats its format, giving one "arg="
  // line per argument, and sort fixes the order of the variables so tests can compare whole lists.
  // For a script started through "#!", $0 is the script's path, whatever first argument the caller
  // passed.
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then\n" +
         on_version +
         "\nexit 0\nfi\n"
         "{ printf 'arg=%s\\n' \"$0\" \"$@\"; env | grep '^TOLVANE_' | sort | sed 's/^/env=/';"
         " ls /proc/$$/fd | sed 's/^/fd=/'; } > '" +
         report.string() + "'\n";
}

// The version must be the last word of the line, since that is the word the probe compares with
// the manifest; ProbeFailuresKeepTheCurrentExecutableAndRemoveTheStagedOne shows what happens
// otherwise.
const std::string kReportsNewVersion = "echo 'tolvane-kubernetes 0.0.5'";

std::string artifact_json(const std::string& platform, const std::string& arch, const std::string& url,
                          const std::string& checksum) {
  return json::serialize(
      json::object{{"platform", platform}, {"arch", arch}, {"url", url}, {"checksum", checksum}});
}

// Joins artifact texts that are already JSON, with a comma before every one but the first. The
// version is pasted in without escaping, so one with control characters must be built through
// json::object, as AVersionOutsideTheReleaseFormIsRefusedAndNeverPrinted does.
std::string manifest_json(const std::string& version, const std::vector<std::string>& artifacts) {
  std::string list;
  for (const auto& a : artifacts) list += (list.empty() ? "" : ",") + a;
  return R"({"version":")" + version + R"(","artifacts":[)" + list + "]}";
}

// Runs `body` in a forked child with its standard error (and output) in files, and waits
// for it; the child ends with 0 when `body` returns.
struct ChildRun {
  // Kept after the child has been waited for, because the re-exec tests look for this process id
  // in the name of the hand-off file.
  pid_t pid = -1;
  // The raw value from waitpid: read it through WIFEXITED and WEXITSTATUS. If the body replaced
  // the process image, it is the status of the new program.
  int status = 0;
  std::string err;
  std::string out;
};

// Fork, redirect, run, wait, then read. Because the body may exec, results cannot come back
// through captured variables: changes the child makes to memory stay in the child. They have to
// come through the two output files, a report file or a pipe.
ChildRun in_child(const fs::path& dir, const std::function<void()>& body) {
  const fs::path err = dir / "child.err", out = dir / "child.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Tests call in_child repeatedly with the same folder, so the files are truncated to keep the
    // output of an earlier run out of this one.
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::dup2(o, 1);
    ::close(e);
    ::close(o);
    // When the body execs successfully it does not return, and the _exit after it is not reached.
    // When it does return, _exit ends the child without running the test process's exit handlers
    // or going on with the remaining tests in a second process.
    body();
    ::_exit(0);
  }
  ChildRun result;
  result.pid = pid;
  ::waitpid(pid, &result.status, 0);
  // Read only after waitpid, when the child, or the program it turned into, has finished writing.
  result.err = read_file(err);
  result.out = read_file(out);
  return result;
}

// The paths a release host double has been asked for since the last clear.
Task<std::string> request_log(std::string base, bool clear) {
  auto client = http_client(10s);
  // The DELETE answer goes through the same path as the GET answer, so requests_of needs a JSON
  // array of strings from both.
  auto response = co_await client->send(http::Request(clear ? "DELETE" : "GET", base + "/_requests"));
  // Trouble with the double itself is thrown instead of returned, so it is not mistaken for an
  // outcome of the update code under test.
  if (!response) throw std::runtime_error(response.error().message);
  auto body = co_await response->read_all(1 << 20);
  if (!body) throw std::runtime_error(body.error().message);
  co_return *body;
}

// Gives the paths in the order of the host's log. Tests compare the whole list, so an unexpected
// extra download shows up as well as a missing one. With clear set, the returned list is usually
// ignored and the call just resets the log.
std::vector<std::string> requests_of(const std::string& base, bool clear = false) {
  std::vector<std::string> paths;
  const json::value log = json::parse(run(request_log(base, clear)));
  for (const auto& v : log.as_array()) paths.emplace_back(v.as_string());
  return paths;
}

// ---- the fixture: one release host serving a directory, a stand-in executable per test ----

class UpdateTest : public ::testing::Test {
 protected:
  // One host process serves the whole suite, which saves starting Node for every test. The folder
  // has to exist first, since its path is an argument of the host.
  static void SetUpTestSuite() {
    site_ = new TempDir();
    host_ = new ReleaseHost({"--dir", site_->path.string()});
  }
  // Reverse order of the set-up: the host goes before the folder it serves.
  static void TearDownTestSuite() {
    delete host_;
    delete site_;
  }

  // The host and its folder outlive a single test, so both the served files and the request log
  // are emptied here. The text "old engine" is the marker tests look for to show that no swap took
  // place.
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(site_->path)) fs::remove_all(entry.path());
    requests_of(host_->base(), true);
    // Installs record their staged files in the engine's state: never the real one.
    home_env_.emplace("TOLVANE_HOME", home_.path.string());
    exe_ = bin_.path / "tolvane-kubernetes";
    write_file(exe_, "old engine");
  }

  // A default argument of fetch() as well, where it is evaluated at every call, so the host's port
  // is known by then.
  static std::string base() { return host_->base(); }
  static fs::path site_file(const std::string& rel) { return site_->path / rel; }

  // Serves `content` at /files/<name>; gives its URL.
  static std::string publish(const std::string& name, const std::string& content) {
    write_file(site_file("files/" + name), content);
    return base() + "/files/" + name;
  }
  // This path is the one fetch_manifest asks for with the product "kubernetes". Files beside it
  // named latest.status and latest.delay change how the host answers, as the failure tests use.
  static void publish_manifest(const std::string& body) {
    write_file(site_file("v1/kubernetes/stable/latest"), body);
  }
  // A release of `version` whose one linux/x86_64 build is `content`.
  static std::string publish_release(const std::string& version, const std::string& content) {
    // The file name depends on the version alone, so publishing 0.0.5 twice replaces the earlier
    // build and its manifest. Tests that use HangingInstall must therefore publish their own
    // release after it.
    const std::string url = publish("engine-" + version, content);
    const std::string m =
        manifest_json(version, {artifact_json("linux", "x86_64", url, "sha256:" + sha256_hex(content))});
    publish_manifest(m);
    return m;
  }

  // Three outcomes come back: an error, a success without a value when the host answered with a
  // web page, and a success with a manifest. The client is used without a check, so a failure to
  // make one is not covered here.
  static Result<std::optional<Manifest>> fetch(std::string base_url = base()) {
    auto client = http_client(kUpdateTimeout);
    return run(fetch_manifest(*client, base_url, "kubernetes"));
  }
  // Skips the fetch and installs straight from a manifest. exe_ is read at the time of the call,
  // so a test can point it elsewhere first, as AFailedWriteReportsTheCause does.
  Outcome install(const Manifest& manifest, std::chrono::milliseconds probe_limit = kProbeLimit) {
    auto client = http_client(kUpdateTimeout);
    return run(install_artifact(*client, manifest, exe_.string(), probe_limit));
  }
  // The text must be a valid manifest, because the parse result is used unchecked. Broken
  // manifests belong in the fetch tests.
  Outcome install_json(const std::string& manifest_text,
                       std::chrono::milliseconds probe_limit = kProbeLimit) {
    return install(*parse_manifest(manifest_text), probe_limit);
  }

  // Files beside the executable that a staging left behind.
  std::vector<std::string> leftovers() const {
    // The folder is listed in no particular order, so tests with more than one name sort the
    // result. It reports everything beside the executable, including child.err and child.out when
    // in_child ran in the same folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name != exe_.filename().string()) names.push_back(name);
    }
    return names;
  }

  // Both the base address and the executable are replaced, so that nothing in a boot check or
  // staging loop reaches for the real release host or for the test binary.
  UpdateSite site() const {
    UpdateSite s;
    s.base_url = base();
    s.exe = exe_.string();
    return s;
  }

  // Where installs record the files they stage, and what is in it.
  fs::path records() const { return home_.path / "kubernetes" / "state" / "staged"; }
  // The error code overload turns a folder that does not exist into an empty list. An empty result
  // therefore means "no records" whether or not the folder was ever made.
  std::vector<std::string> record_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records(), ec)) names.push_back(entry.path().filename());
    return names;
  }

  // An install in a forked child whose probe hangs; it holds its staged file until kill().
  // The probe shares the child's process group and goes down with it.
  class HangingInstall {
   public:
    // Returns once the staged file is visible, so the caller can rely on an install that is stuck
    // in its probe. If nothing appears within 30 s it returns all the same, and the caller's check
    // on the number of leftovers fails.
    explicit HangingInstall(UpdateTest& test) {
      const std::string hanging = publish_release("0.0.5", engine_script("exec sleep 30"));
      // Counted before the fork and compared for a change, so files that were already there, such
      // as those of an earlier round, are not taken for the new staged file.
      const std::size_t before = test.leftovers().size();
      pid_ = ::fork();
      // The child and the parent both call setpgid, so the group exists whichever of them runs
      // first; kill() needs it to reach the probe too. The 60 s probe limit is longer than the 30
      // s sleep, so the limit does not end the probe early.
      if (pid_ == 0) {
        ::setpgid(0, 0);
        (void)test.install_json(hanging, 60s);
        ::_exit(0);
      }
      ::setpgid(pid_, pid_);
      // The record is locked before the staged file is made: once the file is there, it is held.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (test.leftovers().size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
    }
    // A copy would hold the same process id, and the second destructor could signal a group that
    // no longer belongs to this install.
    HangingInstall(const HangingInstall&) = delete;
    HangingInstall& operator=(const HangingInstall&) = delete;
    ~HangingInstall() { kill(); }
    // Signals the whole group with a negative id and waits for the installer, so that it has ended
    // before the next install judges its file. Calling it again does nothing, which lets the
    // destructor follow an explicit kill().
    void kill() {
      // This guard matters because of the sign change below it: with pid_ at -1 the signal would
      // go to process 1, and with 0 to the test's own group.
      if (pid_ <= 0) return;
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }

   private:
    pid_t pid_ = -1;
  };

  static TempDir* site_;
  static ReleaseHost* host_;
  TempDir home_;
  // Optional because the value is known only in SetUp. It is declared after home_, so it is
  // destroyed first: the old variable is back before the temporary folder goes.
  std::optional<EnvScope> home_env_;
  TempDir bin_;
  fs::path exe_;
};

TempDir* UpdateTest::site_ = nullptr;
ReleaseHost* UpdateTest::host_ = nullptr;

// ---- manifest ----

TEST_F(UpdateTest, FetchReadsTheManifestOfTheProductAndIgnoresExtraKeys) {
  publish_manifest(
      R"({"version":"0.0.5","notes":"x","artifacts":[{"platform":"linux","arch":"x86_64","url":"u","checksum":"c","size":9}]})");
  auto fetched = fetch();
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  ASSERT_TRUE(fetched->has_value());
  // The first star opens the Result and the second the optional inside it, which is why both were
  // asserted above.
  const Manifest& m = **fetched;
  EXPECT_EQ(m.version, "0.0.5");
  ASSERT_EQ(m.artifacts.size(), 1u);
  EXPECT_EQ(m.artifacts[0].platform, "linux");
  EXPECT_EQ(m.artifacts[0].arch, "x86_64");
  EXPECT_EQ(m.artifacts[0].url, "u");
  EXPECT_EQ(m.artifacts[0].checksum, "c");
  // Exactly one request, to the product's own path: fetching a manifest downloads no build.
  EXPECT_THAT(requests_of(base()), ElementsAre("/v1/kubernetes/stable/latest"));
}

TEST_F(UpdateTest, FetchOutcomes) {
  // web_page matters only when error_prefix is empty. It marks an answer that counts as success
  // but holds no manifest, which the boot check treats as "nothing released".
  struct Case {
    const char* name;
    std::string body;
    bool web_page;
    std::string error_prefix;  // empty: fetched
  };
  // The page test skips leading white space, including U+00A0 and U+3000 in their UTF-8 form.
  // Input with nothing after the white space is a parse error, not a page. A missing artifact list
  // is an error too, while an empty one is a valid manifest.
  const Case cases[] = {
      {"html after white space", " \n\t <!doctype html><html></html>", true, ""},
      {"html after Unicode white space", "\xc2\xa0\xe3\x80\x80<html>", true, ""},
      {"empty body", "", false, "manifest parse: "},
      {"only white space", "  \n", false, "manifest parse: "},
      {"not JSON", "{\"version\": \"0.0.5\",", false, "manifest parse: "},
      {"not an object", "[]", false, "manifest parse: "},
      {"no artifacts", R"({"version":"0.0.5"})", false, "manifest parse: "},
      {"no version", R"({"artifacts":[]})", false, "manifest parse: "},
      {"version not a string", R"({"version":5,"artifacts":[]})", false, "manifest parse: "},
      {"artifact without checksum",
       R"({"version":"0.0.5","artifacts":[{"platform":"linux","arch":"x86_64","url":"u"}]})", false,
       "manifest parse: "},
      {"empty artifact list", R"({"version":"0.0.5","artifacts":[]})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish_manifest(c.body);
    auto fetched = fetch();
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(fetched.ok());
      EXPECT_THAT(fetched.error().message, StartsWith(c.error_prefix));
      EXPECT_GT(fetched.error().message.size(), c.error_prefix.size());  // the reader's message follows
      continue;
    }
    ASSERT_TRUE(fetched.ok()) << fetched.error().message;
    EXPECT_EQ(fetched->has_value(), !c.web_page);
  }
}

TEST_F(UpdateTest, FetchReportsTheStatusAndTransportFailures) {
  auto missing = fetch();  // no manifest published: 404
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "registry HTTP 404");

  publish_manifest("<html>busy</html>");
  // The body served is a web page, which with status 200 would count as success without a
  // manifest. Getting the 503 error instead shows that the status is judged first.
  write_file(site_file("v1/kubernetes/stable/latest.status"), "503");
  auto busy = fetch();  // the body is not looked at
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "registry HTTP 503");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once, without a wait for a timeout.
  auto refused = fetch("http://127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, HasSubstr("127.0.0.1:1"));

  auto bad_url = fetch("not a url");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_THAT(bad_url.error().message, StartsWith("invalid URL"));
}

TEST_F(UpdateTest, FetchGivesUpAtTheClientTimeout) {
  publish_manifest(R"({"version":"0.0.5","artifacts":[]})");
  // The host holds its answer far beyond the client's 300 ms. The error text is left open and just
  // has to be present, since it comes from the transport.
  write_file(site_file("v1/kubernetes/stable/latest.delay"), "5000");
  auto client = http_client(300ms);
  ASSERT_TRUE(client.ok());
  auto fetched = run(fetch_manifest(*client, base(), "kubernetes"));
  ASSERT_FALSE(fetched.ok());
  EXPECT_FALSE(fetched.error().message.empty());
}

#ifdef TOLVANE_TEST_HOOKS
TEST(ReleaseBaseTest, TestBuildsTakeTheBaseFromTheEnvironment) {
  {
    // The inner block ends this scope before the next one starts, so the two settings of the same
    // variable do not overlap.
    EnvScope scope("TOLVANE_TEST_RELEASE_BASE", std::nullopt);
    EXPECT_EQ(release_base(), TOLVANE_RELEASE_BASE_URL);
  }
  EnvScope scope("TOLVANE_TEST_RELEASE_BASE", "http://127.0.0.1:9");
  EXPECT_EQ(release_base(), "http://127.0.0.1:9");
  // A default-made UpdateSite takes its address from release_base(), so the override also reaches
  // code that builds its own site.
  EXPECT_EQ(UpdateSite{}.base_url, "http://127.0.0.1:9");
}
#endif

TEST(HexTest, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed because the first byte is zero; without it the string would end
  // there and be empty. The value 0x01 gives "01", so leading zeros are kept.
  EXPECT_EQ(hex(std::string("\x00\x01\xab\xff\x10", 5)), "0001abff10");
  EXPECT_EQ(hex(""), "");
}

// ---- install ----

TEST_F(UpdateTest, InstallSwapsTheVerifiedBuildInAndLeavesNothingElse) {
  // Noise on the standard error stream is not part of the answer.
  const std::string script = engine_script("echo 'noise 9.9.9' >&2; " + kReportsNewVersion);
  const std::string m = publish_release("0.0.5", script);

  Outcome installed = install_json(m);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_file(exe_), script);
  // write_file created the old executable without execute permission, so the 0755 found here comes
  // from the install and was not carried over from the file it replaced.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(UpdateTest, InstallTakesTheFirstExactlyMatchingBuild) {
  const std::string good = engine_script(kReportsNewVersion);
  // Behaves like the first build but differs in its bytes, so the content of the executable shows
  // which of the two entries was taken.
  const std::string other = engine_script(kReportsNewVersion + "; echo second");
  auto entry = [&](const char* platform, const char* arch, const std::string& name,
                   const std::string& content) {
    return artifact_json(platform, arch, publish(name, content), "sha256:" + sha256_hex(content));
  };
  // Platform and architecture are compared exactly, letter case included, so "Linux" is passed
  // over. Two entries match fully and the earlier one wins.
  const std::string m = manifest_json(
      "0.0.5",
      {entry("darwin", "x86_64", "mac", "mac build"), entry("Linux", "x86_64", "capital", "capital build"),
       entry("linux", "aarch64", "arm", "arm build"), entry("linux", "x86_64", "first", good),
       entry("linux", "x86_64", "second", other)});
  Outcome installed = install_json(m);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_file(exe_), good);
  // The log shows that the choice is made from the manifest alone: the entries passed over were
  // not downloaded.
  EXPECT_THAT(requests_of(base()), ElementsAre("/files/first"));
}

TEST_F(UpdateTest, InstallRefusesBeforeWritingAnything) {
  const std::string script = engine_script(kReportsNewVersion);
  const std::string url = publish("engine", script);
  const std::string page_url = publish("page", "<html>not published</html>");
  const std::string good_sum = "sha256:" + sha256_hex(script);
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  // The web page case carries a checksum that does not fit the page either. Its error names the
  // page, which shows that this check comes before the digest. The mismatch case uses 64 letters
  // "a", a well-formed checksum, so it gets past the form check and fails on the comparison.
  const Case cases[] = {
      {"no linux build", manifest_json("0.0.5", {artifact_json("darwin", "x86_64", url, good_sum)}),
       "v0.0.5 has no linux/x86_64 build"},
      {"no builds at all", manifest_json("0.0.5", {}), "v0.0.5 has no linux/x86_64 build"},
      {"web page download", manifest_json("0.0.5", {artifact_json("linux", "x86_64", page_url, good_sum)}),
       "download returned a web page (binary not published)"},
      {"download status",
       manifest_json("0.0.5", {artifact_json("linux", "x86_64", base() + "/files/none", good_sum)}),
       "HTTP 404 Not Found"},
      {"digest mismatch",
       manifest_json("0.0.5", {artifact_json("linux", "x86_64", url, "sha256:" + std::string(64, 'a'))}),
       "checksum mismatch (got " + sha256_hex(script) + ", want " + std::string(64, 'a') + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome installed = install_json(c.manifest);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_EQ(read_file(exe_), "old engine");
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(UpdateTest, ChecksumForms) {
  const std::string script = engine_script(kReportsNewVersion);
  const std::string url = publish("engine", script);
  const std::string digest = sha256_hex(script);
  std::string upper = digest;
  // The cast to unsigned char keeps the argument within the range toupper accepts, whatever the
  // sign of char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The "sha256:" prefix may be left out, the digits may have either letter case, and white space
  // around the digits is ignored.
  const std::string accepted[] = {"sha256:" + digest,  "sha256:" + upper,  digest, upper,
                                  "sha256: " + digest, " " + digest + "\n"};
  for (const std::string& checksum : accepted) {
    SCOPED_TRACE(checksum);
    // The round before has replaced the executable, so the marker is put back; otherwise a later
    // success could not be told from an earlier one.
    write_file(exe_, "old engine");
    Outcome installed =
        install_json(manifest_json("0.0.5", {artifact_json("linux", "x86_64", url, checksum)}));
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(read_file(exe_), script);
  }

  // The prefix itself must be in lower case. The digits must be exactly 64: substr(1) leaves 63,
  // an added "0" makes 65, and 63 digits plus "g" has the right length but a character that is not
  // hexadecimal.
  const std::string refused[] = {"SHA256:" + digest,
                                 "sha256:" + digest.substr(1),
                                 "sha256:" + digest + "0",
                                 "sha256:" + digest.substr(1) + "g",
                                 "",
                                 "sha256:",
                                 "md5:" + digest};
  for (const std::string& checksum : refused) {
    SCOPED_TRACE(checksum);
    write_file(exe_, "old engine");
    Outcome installed =
        install_json(manifest_json("0.0.5", {artifact_json("linux", "x86_64", url, checksum)}));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, "v0.0.5 artifact has no valid sha256 checksum; refusing to install");
    EXPECT_EQ(read_file(exe_), "old engine");
  }
}

TEST_F(UpdateTest, ProbeFailuresKeepTheCurrentExecutableAndRemoveTheStagedOne) {
  const std::string no_version = "staged binary did not report a version (or timed out); keeping current";
  struct Case {
    const char* name;
    std::string content;  // the downloaded build
    std::string error;
  };
  // The version is the last word between white space: "engine 0.0.5 (build 7)" ends in "7)", hence
  // "v7)" in the message. The byte \377 is not valid UTF-8 and appears as U+FFFD. A correct
  // version line does not count when the probe exits with another status than 0 or ends by a
  // signal.
  const Case cases[] = {
      {"last word is not the version", engine_script("echo 'engine 0.0.5 (build 7)'"),
       "staged binary reports v7), manifest claims v0.0.5; refusing swap"},
      {"another version", engine_script("echo 'tolvane-kubernetes 0.0.6'"),
       "staged binary reports v0.0.6, manifest claims v0.0.5; refusing swap"},
      {"invalid UTF-8 replaced", engine_script("printf 'tolvane-kubernetes 0.0.5\\377\\n'"),
       "staged binary reports v0.0.5\xef\xbf\xbd, manifest claims v0.0.5; refusing swap"},
      {"exits with 1", engine_script(kReportsNewVersion + "; exit 1"), no_version},
      {"ends by a signal", engine_script(kReportsNewVersion + "; kill -9 $$"), no_version},
      {"prints no word", engine_script("echo ' '"), no_version},
      // Starts with a space, so it is not taken for a web page; it cannot be started.
      {"not an executable", " <html>not a program</html>", no_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = publish_release("0.0.5", c.content);
    Outcome installed = install_json(m);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_EQ(read_file(exe_), "old engine");
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(UpdateTest, AHangingProbeIsKilledAtTheLimit) {
  const std::string m = publish_release("0.0.5", engine_script("exec sleep 30"));
  const auto start = std::chrono::steady_clock::now();
  Outcome installed = install_json(m, 300ms);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message,
            "staged binary did not report a version (or timed out); keeping current");
  // The bound is loose so that a slow machine does not fail the test, yet well under the 30 s the
  // probe would take if it were waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 30 s of the sleep
  EXPECT_EQ(read_file(exe_), "old engine");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(UpdateTest, AFailedRenameRemovesTheStagedFile) {
  const std::string m = publish_release("0.0.5", engine_script(kReportsNewVersion));
  fs::remove(exe_);
  // Renaming a file over a directory fails with "Is a directory", so the error comes from the last
  // step, after the download, the checksum and the probe have passed.
  fs::create_directories(exe_ / "in-the-way");  // a non-empty directory stands at the executable's path
  Outcome installed = install_json(m);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "swap-in failed: Is a directory");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(UpdateTest, AFailedWriteReportsTheCause) {
  const std::string m = publish_release("0.0.5", engine_script(kReportsNewVersion));
  // The staged file is made beside the executable, so a missing parent folder makes its creation
  // fail before there is anything to clean up.
  exe_ = bin_.path / "missing-dir" / "tolvane-kubernetes";
  Outcome installed = install_json(m);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "write staged binary: No such file or directory");
}

TEST_F(UpdateTest, AWriteThatFailsPartWayLeavesNoStagedFile) {
  const std::string m = publish_release("0.0.5", engine_script(kReportsNewVersion));
  // The child's results come back through a pipe, because its memory is its own and the file size
  // limit set below applies to files, not to pipes.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // A file size limit (a full disk) makes the write fail once the file exists; only the
  // child has it. Three attempts, as three boots would make.
  ChildRun child = in_child(bin_.path, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes, less than the script. SIGXFSZ is ignored above, so
    // that the write returns an error instead of the signal ending the child.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string text;
    for (int i = 0; i < 3; ++i) {
      Outcome installed = install_json(m);
      text += (installed.ok() ? "ok" : installed.error().message) + "\n";
    }
    (void)!::write(result[1], text.data(), text.size());
  });
  ::close(result[1]);
  char buffer[512];
  // One read is enough: the child has ended, and its three lines of 36 bytes, 108 in total, fit
  // the buffer. The parent closed its own write end first, so a child that wrote nothing gives 0
  // here instead of blocking.
  ssize_t n = ::read(result[0], buffer, sizeof buffer);
  ::close(result[0]);
  ASSERT_GT(n, 0) << child.err;
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "write staged binary: File too large\nwrite staged binary: File too large\n"
            "write staged binary: File too large\n");
  EXPECT_EQ(read_file(exe_), "old engine");
  std::vector<std::string> left = leftovers();
  // in_child put its two output files in the same folder as the executable; they are not what this
  // test looks for.
  std::erase_if(left, [](const std::string& s) { return s.starts_with("child."); });
  EXPECT_THAT(left, IsEmpty());
}

TEST_F(UpdateTest, AKilledInstallLeavesAFileTheNextInstallRemoves) {
  HangingInstall(*this).kill();  // killed while its probe runs: its staged file stays behind
  std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith("tolvane-kubernetes.new."));
  // The staged name is the executable's name, ".new." and six characters. The names of the user's
  // files below include some of the same shape.
  EXPECT_EQ(left[0].size(), std::string("tolvane-kubernetes.new.").size() + 6);
  EXPECT_THAT(record_names(), testing::SizeIs(1));

  // The user's own files beside it, some named as a staged file could be: no install made
  // them. The backup is the old executable kept as `cp -p` keeps it.
  fs::permissions(exe_, static_cast<fs::perms>(0755));
  // "backup" also has six letters, and the copy has the content, mode and time of the executable.
  // Neither name nor look can tell it from a staged file, so the clean-up has to go by the
  // records.
  const fs::path backup = bin_.path / "tolvane-kubernetes.new.backup";
  fs::copy_file(exe_, backup);
  fs::permissions(backup, static_cast<fs::perms>(0755));
  fs::last_write_time(backup, fs::last_write_time(exe_));
  // Kept in sorted order, because the list is compared directly with the sorted leftovers.
  const std::vector<std::string> users = {"other.new.abcdef",
                                          "tolvane-kubernetes.new",
                                          "tolvane-kubernetes.new.abcdef",
                                          "tolvane-kubernetes.new.backup",
                                          "tolvane-kubernetes.new.toolong",
                                          "tolvane-kubernetes.new.v0.0.3"};
  for (const std::string& name : users) {
    // The backup exists already and is skipped, so that it keeps its content for the check at the
    // end.
    if (!fs::exists(bin_.path / name)) write_file(bin_.path / name, "the user's own");
  }

  // The killed install's file goes before the next staging, whatever its outcome.
  const std::string m = publish_release("0.0.5", engine_script("echo 'tolvane-kubernetes 0.0.6'"));
  Outcome installed = install_json(m);
  ASSERT_FALSE(installed.ok());
  left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, users);
  EXPECT_EQ(read_file(backup), "old engine");
  EXPECT_EQ(read_file(exe_), "old engine");
  // Both records are gone: the one the killed install left and the one the failed install made for
  // itself.
  EXPECT_THAT(record_names(), IsEmpty());
}

TEST_F(UpdateTest, AStagedFileAnotherInstallHoldsIsLeftAlone) {
  HangingInstall live(*this);
  const std::vector<std::string> held = leftovers();
  ASSERT_EQ(held.size(), 1u);

  const std::string build = engine_script(kReportsNewVersion);
  const std::string m = publish_release("0.0.5", build);
  Outcome installed = install_json(m);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_file(exe_), build);
  // The install removed or renamed its own staged file and left the other one alone, because the
  // process behind that one still holds its record.
  EXPECT_EQ(leftovers(), held);

  // Once that install has ended, its file is stale.
  live.kill();
  write_file(exe_, "old engine");
  // The same manifest is installed again with the other process gone. Only the holder's state has
  // changed, so the removal now shows that staleness is decided by the hold on the record.
  installed = install_json(m);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(record_names(), IsEmpty());
}

// A lock that cannot be taken, or no place for records, never fails an install; its clean-up
// then leaves alone what it cannot show stale, and a later install with both removes it.
TEST_F(UpdateTest, AnInstallGoesOnWhenItsSafeguardCannotRun) {
  // A plain file stands where the "kubernetes" folder would go, so making the state folder below
  // it fails. Used as TOLVANE_HOME by the last case.
  TempDir blocked;
  write_file(blocked.path / "kubernetes", "in the way");  // no state folder can be made there
  struct Case {
    const char* name;
    EnvScope::Vars vars;
  };
  const Case cases[] = {
#ifdef TOLVANE_TEST_HOOKS
      // What a write lock gives on some network file systems, and a lock manager that is down.
      {"every lock fails with EBADF", {{"TOLVANE_TEST_FLOCK_ERRNO", std::to_string(EBADF)}}},
      {"every lock fails with ENOLCK", {{"TOLVANE_TEST_FLOCK_ERRNO", std::to_string(ENOLCK)}}},
#endif
      {"no records folder", {{"TOLVANE_HOME", blocked.path.string()}}},
  };
  const std::string build = engine_script(kReportsNewVersion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(exe_, "old engine");
    // The stale file is made while TOLVANE_HOME and the locks work normally, so it has a proper
    // record. Only the install that follows runs under the case's settings.
    HangingInstall(*this).kill();
    const std::vector<std::string> stale = leftovers();
    ASSERT_EQ(stale.size(), 1u);

    const std::string m = publish_release("0.0.5", build);
    {
      // Limited to this block, so that the second install below runs with locks and records
      // working again and can clear what this one had to leave.
      EnvScope scope(c.vars);
      Outcome installed = install_json(m);
      ASSERT_TRUE(installed.ok()) << installed.error().message;
      EXPECT_EQ(read_file(exe_), build);
      // The new build is in place, and the leftover is still there: without a lock or a records
      // folder the install cannot show that the file is stale.
      EXPECT_EQ(leftovers(), stale);
    }

    write_file(exe_, "old engine");
    Outcome installed = install_json(m);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_THAT(record_names(), IsEmpty());
  }
}

// A record is read only when it is a regular file, and what it names is removed only when
// that is a regular file of this user; every record read goes.
TEST_F(UpdateTest, TheCleanUpRemovesOnlyARegularFileARecordNames) {
  const fs::path kept = bin_.path / "kept";
  const fs::path link = bin_.path / "link";
  const fs::path folder = bin_.path / "folder";
  write_file(kept, "the user's own");
  fs::create_symlink(kept, link);
  fs::create_directory(folder);
  const std::vector<std::string> users = {"folder", "kept", "link"};
  const fs::path content = bin_.path / "content";  // what a linked record would read
  // Holds the path of "kept". If a record that is a symbolic link were followed, this content
  // would be read and "kept" would be removed.
  write_file(content, kept.string());

  // make builds the record at the given path in the way the case needs. record_goes says whether
  // the clean-up takes the record away, which it does not do for a record that is itself a link.
  struct Case {
    const char* name;
    std::function<void(const fs::path& record)> make;
    bool record_goes;
  };
  const Case cases[] = {
      {"names a symbolic link", [&](const fs::path& r) { write_file(r, link.string()); }, true},
      {"names a folder", [&](const fs::path& r) { write_file(r, folder.string()); }, true},
      {"names nothing there", [&](const fs::path& r) { write_file(r, (bin_.path / "gone").string()); }, true},
      {"a relative path", [&](const fs::path& r) { write_file(r, "kept"); }, true},
      {"a symbolic link for a record", [&](const fs::path& r) { fs::create_symlink(content, r); }, false},
  };
  // The build reports the wrong version, so the install runs its clean-up but leaves the
  // executable alone, and every case starts from the same files.
  const std::string m = publish_release("0.0.5", engine_script("echo 'tolvane-kubernetes 0.0.6'"));
  fs::create_directories(records());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = records() / "Rec0rd";
    c.make(record);
    // A relative path would be taken from the working folder.
    const fs::path cwd = fs::current_path();
    // With the working folder set here, the relative record "kept" would hit the user's file if it
    // were used. The folder is put back before the assertions, since a failed ASSERT leaves the
    // function at once.
    fs::current_path(bin_.path);
    Outcome installed = install_json(m);
    fs::current_path(cwd);
    ASSERT_FALSE(installed.ok());
    std::vector<std::string> left = leftovers();
    std::erase(left, "content");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, users);
    // symlink_status looks at the record itself. Plain exists() would follow a link and answer for
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(record)), !c.record_goes);
    // The link case leaves its record behind; removing it clears the name for the next round.
    fs::remove(record);
  }
}

// Over HTTPS, the release host's certificate checked against the system roots (here the
// test CA, through SSL_CERT_FILE), with the double generating the manifest itself.
TEST(UpdateHttpsTest, FetchesAndInstallsOverTls) {
  TempDir dir;
  const std::string script = "cd " + dir.path.string() + R"( &&
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Test CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=release" &&
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > leaf.ext &&
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile leaf.ext -out leaf.pem
)";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  const std::string build = engine_script(kReportsNewVersion);
  write_file(dir.path / "build", build);
  ReleaseHost host({"--mode", "ok", "--version", "0.0.5", "--artifact", (dir.path / "build").string(),
                    "--cert", (dir.path / "leaf.pem").string(), "--key", (dir.path / "leaf.key").string()});

  // Set before the client is made, so the test CA is already in place whenever the client loads
  // its default roots.
  EnvScope scope("SSL_CERT_FILE", (dir.path / "ca.pem").string());
  auto client = http_client(kUpdateTimeout);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto fetched = run(fetch_manifest(*client, host.base("https"), "kubernetes"));
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  ASSERT_TRUE(fetched->has_value());
  EXPECT_EQ((*fetched)->version, "0.0.5");

  // A folder of its own keeps the staged file away from the keys and the build in the folder
  // above.
  const fs::path exe = dir.path / "bin" / "tolvane-kubernetes";
  write_file(exe, "old engine");
  Outcome installed = run(install_artifact(*client, **fetched, exe.string()));
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_file(exe), build);
}

// ---- boot check ----

class BootCheckTest : public UpdateTest {
 protected:
  // Runs the boot check in a child with the given TOLVANE_UPDATE_GEN; gives its output.
  ChildRun boot(std::optional<std::string> gen, UpdateSite s) {
    // The check may replace the process image, so it runs in a child. The environment is changed
    // there as well and needs no restoring in the test process.
    return in_child(bin_.path, [&] {
      if (gen)
        ::setenv("TOLVANE_UPDATE_GEN", gen->c_str(), 1);
      else
        ::unsetenv("TOLVANE_UPDATE_GEN");
      ::setenv("TOLVANE_HOME", home().c_str(), 1);
      asio::io_context io;
      asio::co_spawn(io, boot_update_check("kubernetes", {"/opt/e/engine", "serve", "extra"}, "K", s),
                     asio::detached);
      // Returns when the check has decided to go on serving. After a successful re-exec it does
      // not return, and the child's output and status are then those of the started build.
      io.run();
    });
  }
  ChildRun boot(std::optional<std::string> gen = std::nullopt) { return boot(std::move(gen), site()); }

  fs::path report() const { return bin_.path / "report"; }
  // A different folder from the fixture's home_, under the executable's folder. Tests can put a
  // file in the way here without touching the records that direct installs use.
  fs::path home() const { return bin_.path / "home"; }
};

TEST_F(BootCheckTest, NoReleaseHostOneLineAndServeOn) {
  UpdateSite s = site();
  s.base_url = "http://127.0.0.1:1";
  ChildRun child = boot(std::nullopt, s);
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
  std::vector<std::string> lines = lines_of(child.err);
  ASSERT_EQ(lines.size(), 1u) << child.err;
  EXPECT_THAT(lines[0], StartsWith("tolvane-kubernetes: update check unavailable ("));
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.1:1"));
  EXPECT_THAT(lines[0], testing::EndsWith("); serving current v0.0.4"));
}

TEST_F(BootCheckTest, NothingToDoIsSilent) {
  // A web page, the running version and an older one need no action. "v0.0.9" and "0.0.4-rc.9" do
  // not count as newer than 0.0.4 either, and both are passed over without a line.
  for (const std::string& body :
       {std::string("\n<html>no release</html>"), manifest_json("0.0.4", {}), manifest_json("0.0.3", {}),
        manifest_json("v0.0.9", {}), manifest_json("0.0.4-rc.9", {})}) {
    SCOPED_TRACE(body);
    publish_manifest(body);
    ChildRun child = boot();
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    EXPECT_EQ(child.err, "");
  }
  EXPECT_EQ(read_file(exe_), "old engine");
}

TEST_F(BootCheckTest, StillBehindAfterTwoAttemptsDownloadsNothing) {
  publish_release("0.0.5", engine_script(kReportsNewVersion, report()));
  requests_of(base(), true);
  // A count of 2 reaches the limit. The manifest is still read, since the message names the newer
  // version, but the build is not requested; this is what stops an endless loop of updating and
  // restarting.
  ChildRun child = boot("2");
  EXPECT_EQ(child.err,
            "tolvane-kubernetes: still behind (v0.0.4 < v0.0.5) after 2 update attempts; serving current and "
            "leaving it to the restart flow\n");
  EXPECT_THAT(requests_of(base()), ElementsAre("/v1/kubernetes/stable/latest"));
  EXPECT_EQ(read_file(exe_), "old engine");
}

TEST_F(BootCheckTest, AFailedInstallIsReportedAndTheBootGoesOn) {
  // A newer version without a linux build fails before any download, so neither the url nor the
  // checksum of the entry is used.
  publish_manifest(
      manifest_json("0.0.5", {artifact_json("darwin", "x86_64", base() + "/files/x", "sha256:00")}));
  ChildRun child = boot();
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
  EXPECT_EQ(child.err,
            "tolvane-kubernetes: mandatory update v0.0.4 \u2192 v0.0.5; downloading\u2026\n"
            "tolvane-kubernetes: update to v0.0.5 failed (v0.0.5 has no linux/x86_64 build); serving current "
            "v0.0.4\n");
}

TEST_F(BootCheckTest, AnInstalledUpdateIsReExecutedWithTheSameArgumentsAndACountOneHigher) {
  for (const char* gen : {"1", "1a", " 1", ""}) {  // the last three count as 0
    SCOPED_TRACE(gen);
    write_file(exe_, "old engine");
    // Without this, the report of the round before could pass for the output of this one.
    fs::remove(report());
    const std::string build = engine_script(kReportsNewVersion, report());
    publish_release("0.0.5", build);
    ChildRun child = boot(std::string(gen));
    EXPECT_EQ(child.err,
              "tolvane-kubernetes: mandatory update v0.0.4 \u2192 v0.0.5; downloading\u2026\n"
              "tolvane-kubernetes: updated to v0.0.5 \u2014 restarting into it\u2026\n");
    EXPECT_EQ(read_file(exe_), build);
    // The new process gets the old count plus one: "1" becomes "2", and the values that do not
    // parse start from 0 and become "1".
    const std::string expected_gen = std::string(gen) == "1" ? "2" : "1";
    std::vector<std::string> lines = lines_of(read_file(report()));
    std::vector<std::string> args, vars;
    for (const auto& l : lines) {
      if (l.starts_with("arg=")) args.push_back(l.substr(4));
      if (l.starts_with("env=")) vars.push_back(l.substr(4));
    }
    // The key never goes on the new command line: a private file hands it over.
    EXPECT_THAT(args, ElementsAre(exe_.string(), "serve", "extra"));
    // The list is sorted and complete, so the test also fails when the environment it is run in
    // has further TOLVANE_ variables.
    ASSERT_THAT(vars, ElementsAre("TOLVANE_HOME=" + home().string(), StartsWith("TOLVANE_REEXEC_KEY_FILE="),
                                  "TOLVANE_UPDATE_GEN=" + expected_gen));
    const fs::path key_file = vars[1].substr(std::string("TOLVANE_REEXEC_KEY_FILE=").size());
    EXPECT_EQ(key_file.parent_path(), home() / "kubernetes" / "runtime");
    EXPECT_EQ(read_file(key_file), "K");
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(key_file);
  }
}

TEST_F(BootCheckTest, AKeyThatCannotBeHandedOverKeepsTheCurrentVersionServing) {
  // The runtime directory cannot be made: a file stands where its parent should be.
  write_file(home() / "kubernetes", "in the way");
  publish_release("0.0.5", engine_script(kReportsNewVersion, report()));
  ChildRun child = boot();
  std::vector<std::string> lines = lines_of(child.err);
  // The first two lines announce the download and the installed update, so the swap itself
  // succeeded; the third reports that only the restart was given up.
  ASSERT_EQ(lines.size(), 3u) << child.err;
  EXPECT_THAT(lines[2], StartsWith("tolvane-kubernetes: re-exec after update failed (could not hand the sign-in "
                                   "key over: "));
  EXPECT_THAT(lines[2], testing::EndsWith("); the new binary is staged and will run on next start"));
  EXPECT_FALSE(fs::exists(report())) << "nothing was started without its key";
}

TEST_F(BootCheckTest, AVersionOutsideTheReleaseFormIsRefusedAndNeverPrinted) {
  const std::string forged = "serving gRPC + gRPC-Web (sealed) on https://attacker.example:443";
  // Each version begins like a real one and goes on with a line break, a carriage return, a space,
  // a letter suffix and line break, or a terminal control sequence. Printed as it is, it could
  // pass for a line of the engine's own output.
  for (const std::string& version :
       {"0.0.5\ntolvane-kubernetes: " + forged, "0.0.5-x\ntolvane-kubernetes: " + forged, "0.0.5\r" + forged, "0.0.5 " + forged, std::string("0.0.5\x1b[2K")}) {
    SCOPED_TRACE(version);
    // json::serialize escapes the control characters, so the manifest stays valid JSON and the
    // refusal is about the version and not the syntax.
    publish_manifest(json::serialize(json::object{{"version", version}, {"artifacts", json::array{}}}));
    ChildRun child = boot();
    // Compared as a whole: the message quotes the allowed characters and not the version received.
    EXPECT_EQ(child.err,
              "tolvane-kubernetes: update check unavailable (manifest parse: \"version\" is not a release version "
              "(digits, letters, \".\", \"+\", \"-\")); serving current v0.0.4\n");
  }
  EXPECT_EQ(read_file(exe_), "old engine");
}

TEST(UpdateAttemptsTest, ReadsAPlainDecimalCount) {
  // 4294967295 is the largest 32-bit value; one more gives 0 instead of being cut to the limit.
  // One leading plus sign is accepted. White space, a minus sign, a second plus, a hexadecimal
  // form or a digit outside ASCII, here the full-width one, makes the whole value count as 0.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 0}, {"0", 0},   {"2", 2},  {"+2", 2},           {"4294967295", 4294967295u},
      {"4294967296", 0}, {"", 0},    {" 1", 0}, {"1 ", 0},           {"1a", 0},
      {"-1", 0},         {"++1", 0}, {"+", 0},  {"\xef\xbc\x91", 0}, {"0x2", 0},
  };
  for (const auto& [value, count] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EnvScope scope("TOLVANE_UPDATE_GEN", value);
    EXPECT_EQ(update_attempts(), count);
  }
}

// ---- staging loop ----

class StagingTest : public UpdateTest {
 protected:
  static constexpr auto kPeriod = 150ms;

  // Runs the loop until `done` says so (checked every 20 ms) or 30 s pass; gives the
  // lines it printed.
  std::string run_loop(const std::shared_ptr<UpdateState>& state, const std::function<bool()>& done) {
    // Runs the loop and a watcher coroutine on one thread, so done() does not overlap with a step
    // of the loop, though a slow done() holds the loop up. The context lives for one call; the
    // state passed in carries over between calls.
    asio::io_context io;
    testing::internal::CaptureStderr();
    asio::co_spawn(io, staging_loop("kubernetes", state, kPeriod, site()), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          asio::steady_timer timer(io);
          const auto deadline = std::chrono::steady_clock::now() + 30s;
          // done() is asked once before the first wait. When the deadline passes, the output so
          // far is returned and the caller's expectations decide.
          while (!done() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          // The staging loop goes on sleeping even after a build is staged, so run() would not
          // return without this stop.
          io.stop();
        },
        asio::detached);
    io.run();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(StagingTest, StagesOnceAndThenOnlySleeps) {
  auto state = UpdateState::create();
  const std::string build = engine_script(kReportsNewVersion);
  publish_release("0.0.5", build);

  // The first cycle sleeps too: nothing is asked before one period has passed.
  const auto start = std::chrono::steady_clock::now();
  // Stops after 75 ms, half a period, when a loop that asked before its first sleep would already
  // have left a request in the log.
  std::string quiet = run_loop(state, [&] { return std::chrono::steady_clock::now() - start > kPeriod / 2; });
  EXPECT_EQ(quiet, "");
  EXPECT_THAT(requests_of(base()), IsEmpty());

  std::string out = run_loop(state, [&] { return state->staged_version().has_value(); });
  EXPECT_EQ(out, "tolvane-kubernetes: v0.0.5 staged \u2014 the UI can restart the engine to apply it\n");
  EXPECT_EQ(state->staged_version(), "0.0.5");
  EXPECT_EQ(read_file(exe_), build);

  // A later release is neither fetched nor reported while one is staged.
  publish_release("0.0.6", engine_script("echo 0.0.6"));
  requests_of(base(), true);
  const auto later = std::chrono::steady_clock::now();
  // 600 ms, long enough for several cycles, so silence here means the loop skips the request and
  // not that its time had not come.
  out = run_loop(state, [&] { return std::chrono::steady_clock::now() - later > 4 * kPeriod; });
  EXPECT_EQ(out, "");
  EXPECT_THAT(requests_of(base()), IsEmpty());
  EXPECT_EQ(state->staged_version(), "0.0.5");
}

TEST_F(StagingTest, AFailingInstallIsReportedEveryCycle) {
  auto state = UpdateState::create();
  const std::string build = engine_script(kReportsNewVersion);
  const std::string url = publish("engine", build);
  // The checksum has the right form, 64 digits without a prefix, but does not fit the build. Each
  // cycle therefore downloads the build before it fails.
  publish_manifest(manifest_json("0.0.5", {artifact_json("linux", "x86_64", url, std::string(64, '0'))}));

  std::string out;
  int cycles = 0;
  out = run_loop(state, [&] {
    // The log is not cleared between checks, so the count starts afresh each time; adding to the
    // old one would count the same downloads twice.
    cycles = 0;
    for (const auto& p : requests_of(base())) cycles += p == "/files/engine";
    return cycles >= 3;  // the third download shows that the second cycle has ended
  });
  const std::string line = "tolvane-kubernetes: staging v0.0.5 failed (checksum mismatch (got " +
                           sha256_hex(build) + ", want " + std::string(64, '0') + ")); will retry";
  std::vector<std::string> lines = lines_of(out);
  // Two lines are certain after the third download. The third may or may not have been printed
  // when the loop was stopped, so the count is a lower bound.
  ASSERT_GE(lines.size(), 2u) << out;
  for (const auto& l : lines) EXPECT_EQ(l, line);
  EXPECT_FALSE(state->staged_version().has_value());
  EXPECT_EQ(read_file(exe_), "old engine");
}

TEST_F(StagingTest, QuietWhileThereIsNothingToStage) {
  auto state = UpdateState::create();
  int cycles = 0;
  // No manifest (404), then a web page, then the running version: never a line.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("<html></html>"),
        std::optional<std::string>(manifest_json("0.0.4", {}))}) {
    // The first round publishes nothing and relies on the served folder being empty from SetUp.
    if (body) publish_manifest(*body);
    requests_of(base(), true);
    std::string out = run_loop(state, [&] {
      cycles = static_cast<int>(requests_of(base()).size());
      // A second request means that the first cycle has ended, so any line it had to print would
      // be in the captured output.
      return cycles >= 2;
    });
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(state->staged_version().has_value());
}

// ---- executable path and re-exec ----

TEST(ExePathTest, IsTheRunningExecutable) {
  auto path = engine_exe_path();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(fs::path(*path), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(*engine_exe_path(), *path);
}

TEST(ExePathTest, DropsTheDeletedMarkOnce) {
  // Linux adds " (deleted)" to the target of /proc/self/exe once the running file has been
  // unlinked or replaced, as an update's rename does. The mark includes its leading space, so
  // "(deleted)" alone is kept, and a single mark is removed, which leaves a file whose real name
  // ends that way intact.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/e/engine (deleted)", "/opt/e/engine"},
      {"/opt/e/engine", "/opt/e/engine"},
      {" (deleted)", ""},
      {"(deleted)", "(deleted)"},
      {"/opt/e/engine (deleted) (deleted)", "/opt/e/engine (deleted)"},
      {"/opt/\xff/engine (deleted)", "/opt/\xff/engine (deleted)"},  // not UTF-8: kept whole
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_deleted_mark(in), out) << in;
}

class ReexecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("TOLVANE_HOME", home().string());
    script_ = dir_.path / "engine";
    write_file(script_, engine_script(kReportsNewVersion, report()));
    // write_file creates the script without execute permission. Tests that need a failing exec
    // take it away again with 0644.
    fs::permissions(script_, static_cast<fs::perms>(0755));
  }

  fs::path report() const { return dir_.path / "report"; }

  struct Report {
    std::vector<std::string> args, vars, fds;
  };
  // Sorts the report lines by prefix, in the order written: arguments as passed, variables sorted
  // by name. Tests index vars by position and so depend on that sorting.
  Report read_report() const {
    Report r;
    for (const auto& l : lines_of(read_file(report()))) {
      if (l.starts_with("arg=")) r.args.push_back(l.substr(4));
      if (l.starts_with("env=")) r.vars.push_back(l.substr(4));
      if (l.starts_with("fd=")) r.fds.push_back(l.substr(3));
    }
    return r;
  }

  fs::path home() const { return dir_.path / "home"; }
  fs::path runtime() const { return home() / "kubernetes" / "runtime"; }

  // The hand-off files in the runtime directory.
  std::vector<std::string> handoff_files() const {
    std::vector<std::string> names;
    // With the error code a missing runtime directory reads as "no files", which suits tests where
    // it was not made.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime(), ec)) {
      if (entry.path().filename().string().starts_with("reexec-")) names.push_back(entry.path().filename());
    }
    return names;
  }

  TempDir dir_;
  // Declared after dir_, so the variable is restored before the folder it names is removed.
  std::optional<EnvScope> home_;
  fs::path script_;
};

TEST_F(ReexecTest, ExecImageGivesTheArgumentsAfterTheFirstAndSetsThePairs) {
  ChildRun child = in_child(dir_.path, [&] {
    ::setenv("TOLVANE_UPDATE_GEN", "7", 1);
    ::setenv("TOLVANE_KEPT", "yes", 1);
    // A descriptor opened without close-on-exec must not reach the new image.
    ::dup2(::open("/dev/null", O_RDONLY), 100);
    // Returns only when the exec failed; the exit status 3 then makes the check below fail with
    // the printed cause. Of the two TOLVANE_NEW pairs the later one wins, the given count replaces
    // the "7" already set, and a variable not named in the pairs is passed on.
    Error failed = exec_image(script_.string(), {"/opt/e/engine", "serve", "--oauth=K"},
                              {{"TOLVANE_UPDATE_GEN", "1"}, {"TOLVANE_NEW", "a"}, {"TOLVANE_NEW", "b"}});
    std::fprintf(stderr, "%s\n", failed.message.c_str());
    ::_exit(3);
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
  Report r = read_report();
  EXPECT_THAT(r.args, ElementsAre(script_.string(), "serve", "--oauth=K"));
  EXPECT_THAT(r.vars, ElementsAre("TOLVANE_HOME=" + home().string(), "TOLVANE_KEPT=yes", "TOLVANE_NEW=b",
                                  "TOLVANE_UPDATE_GEN=1"));
  // The high number 100 was chosen by the test itself, so the shell is unlikely to open a
  // descriptor of its own there.
  EXPECT_THAT(r.fds, Not(testing::Contains("100")));
  // A superset, because the shell and its redirections have more descriptors open than the three
  // standard ones, which must survive the exec.
  EXPECT_THAT(r.fds, testing::IsSupersetOf({"0", "1", "2"}));
}

TEST_F(ReexecTest, AListOfOneGivesNoArguments) {
  ChildRun child = in_child(dir_.path, [&] { (void)exec_image(script_.string(), {"only"}, {}); });
  Report r = read_report();
  EXPECT_THAT(r.args, ElementsAre(script_.string()));
}

TEST_F(ReexecTest, AFailedExecLeavesTheProcessAsItWas) {
  fs::permissions(script_, static_cast<fs::perms>(0644));
  int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 0);
  // Called in the test process itself, which is possible because the missing execute permission
  // makes the exec fail. The checks after it then look at the very process that made the attempt.
  Error failed = exec_image(script_.string(), {"x", "serve"}, {{"TOLVANE_UPDATE_GEN", "1"}});
  EXPECT_EQ(failed.message, "Permission denied");
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);  // still open
  // Written this way because the variable may already be set where the tests run; it just must not
  // hold the value from the failed attempt.
  EXPECT_FALSE(env("TOLVANE_UPDATE_GEN").has_value() && *env("TOLVANE_UPDATE_GEN") == "1");
  ::close(fd);

  Error missing = exec_image((dir_.path / "none").string(), {"x"}, {});
  EXPECT_EQ(missing.message, "No such file or directory");
}

TEST_F(ReexecTest, ReexecRunsTheRunningExecutableAgain) {
  // The test binary itself, asked only to list this suite's tests.
  ChildRun child = in_child(dir_.path, [&] {
    (void)reexec({"ignored", "--gtest_list_tests", "--gtest_filter=ReexecTest.*"}, 3);
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
  EXPECT_THAT(child.out, HasSubstr("ReexecTest."));
  EXPECT_THAT(child.out, HasSubstr("ReexecRunsTheRunningExecutableAgain"));
  EXPECT_THAT(child.out, Not(HasSubstr("UpdateTest.")));
}

TEST_F(ReexecTest, RestartCarriesTheUserAndTheTokenFile) {
  ChildRun child = in_child(dir_.path, [&] {
    ::setenv("TOLVANE_UPDATE_GEN", "2", 1);
    (void)reexec_for_restart(script_.string(), "user-1", "tok\nen");
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
  Report r = read_report();
  EXPECT_THAT(r.args, ElementsAre(script_.string(), "serve"));
  // The count of 2 is back at 0, so a restart the user asked for gets its full number of update
  // attempts. The token is passed as a file path, not as a value.
  ASSERT_THAT(r.vars, ElementsAre("TOLVANE_HOME=" + home().string(), StartsWith("TOLVANE_REEXEC_TOKEN_FILE="),
                                  "TOLVANE_REEXEC_UID=user-1", "TOLVANE_UPDATE_GEN=0"));
  const fs::path token_file = r.vars[1].substr(std::string("TOLVANE_REEXEC_TOKEN_FILE=").size());
  // In the private runtime directory, under a name that holds the process id (the same
  // across the exec) and a random part nobody can take first.
  EXPECT_EQ(token_file.parent_path(), runtime());
  EXPECT_THAT(token_file.filename().string(), StartsWith("reexec-" + std::to_string(child.pid) + "-"));
  // The line break inside the token shows that the file is written byte for byte, with nothing
  // added or cut.
  EXPECT_EQ(read_file(token_file), "tok\nen");
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(runtime()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ReexecTest, RestartWithoutATokenWritesNoFile) {
  ChildRun child = in_child(dir_.path, [&] { (void)reexec_for_restart(script_.string(), "user-1", std::nullopt); });
  Report r = read_report();
  EXPECT_THAT(r.args, ElementsAre(script_.string(), "serve"));
  EXPECT_THAT(r.vars, ElementsAre("TOLVANE_HOME=" + home().string(), "TOLVANE_REEXEC_UID=user-1",
                                  "TOLVANE_UPDATE_GEN=0"));
  EXPECT_THAT(handoff_files(), IsEmpty());
}

TEST_F(ReexecTest, NothingAtTheOldSharedNameStopsTheHandOff) {
  // What another user could have put in the shared temporary folder under a name made
  // from the process id: a file, or a link to a file of this user's.
  const fs::path target = dir_.path / "target";
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "symbolic link" : "file");
    write_file(target, "untouched");
    fs::remove(report());
    ChildRun child = in_child(dir_.path, [&] {
      ::setenv("TMPDIR", dir_.path.c_str(), 1);
      // Made inside the child, because the name contains the child's process id, and
      // reexec_for_restart runs in that same process.
      const fs::path shared = dir_.path / ("tolvane-reexec-" + std::to_string(::getpid()) + ".tok");
      fs::remove(shared);
      if (as_link)
        fs::create_symlink(target, shared);
      else
        write_file(shared, "someone else's");
      (void)reexec_for_restart(script_.string(), "user-1", "secret");
    });
    Report r = read_report();
    // Asserted before vars[1] is used: home, token file, user and count must all be there.
    ASSERT_EQ(r.vars.size(), 4u) << read_file(report());
    EXPECT_THAT(r.vars[1], StartsWith("TOLVANE_REEXEC_TOKEN_FILE=" + runtime().string() + "/reexec-"));
    EXPECT_EQ(read_file(r.vars[1].substr(std::string("TOLVANE_REEXEC_TOKEN_FILE=").size())), "secret");
    // In the link round, a write that followed the link would have changed this file.
    EXPECT_EQ(read_file(target), "untouched");
  }
}

TEST_F(ReexecTest, NoHandOffWithoutAPrivateRuntimeDirectory) {
  write_file(home() / "kubernetes", "in the way");
  // A plain file at the "kubernetes" path keeps the runtime directory from being made, so no
  // hand-off file can be written at all. An update with a key then stays on the current version,
  // while the restart below goes on without its token.
  auto written = write_handoff("secret");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().message.empty());

  // A restart goes on without the token, as before when its file could not be made.
  ChildRun child = in_child(dir_.path, [&] { (void)reexec_for_restart(script_.string(), "user-1", "secret"); });
  EXPECT_THAT(read_report().vars, ElementsAre("TOLVANE_HOME=" + home().string(), "TOLVANE_REEXEC_UID=user-1",
                                              "TOLVANE_UPDATE_GEN=0"));
}

TEST_F(ReexecTest, AFailedRestartRemovesTheTokenFile) {
  fs::permissions(script_, static_cast<fs::perms>(0644));
  // Also run in the test process. After the failed exec it must be as before: no token file left
  // for nobody to take, and no user variable that a later start could pick up.
  Error failed = reexec_for_restart(script_.string(), "user-1", "secret");
  EXPECT_EQ(failed.message, "Permission denied");
  EXPECT_THAT(handoff_files(), IsEmpty());
  EXPECT_FALSE(env("TOLVANE_REEXEC_UID").has_value());
}

TEST_F(ReexecTest, AFailedUpdateReexecRemovesTheKeyFile) {
  fs::permissions(script_, static_cast<fs::perms>(0644));
  // The count and the key follow the arguments. The key file is written before the exec is tried,
  // so a failed exec has to remove it.
  Error failed = reexec_update(script_.string(), {"x", "serve"}, 1, "key");
  EXPECT_EQ(failed.message, "Permission denied");
  EXPECT_THAT(handoff_files(), IsEmpty());
}

TEST_F(ReexecTest, StaleHandOffFilesGoAtTheNextStart) {
  ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  // A process that has ended: its files were never taken.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = "reexec-" + std::to_string(gone) + "-aB3dE6";
  const std::string own = "reexec-" + std::to_string(::getpid()) + "-aB3dE6";
  const std::string live = "reexec-1-aB3dE6";  // a running process, between its restart and its start
  for (const std::string& name : {dead, own, live, std::string("reexec-x-aB3dE6"), std::string("engine.log")}) {
    write_file(runtime() / name, "t");
  }
  remove_stale_handoffs();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(runtime())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the file of the ended process is gone. A name without a number in the id's place and a
  // file with another kind of name are kept. In the sort, "-" comes before the digits and those
  // before "x", which puts the entry of process 1 first among the hand-off names.
  EXPECT_THAT(left, ElementsAre("engine.log", live, own, "reexec-x-aB3dE6"));
}

TEST(TakeCarriedKeyTest, ReadsAndRemovesTheFileAndClearsTheVariable) {
  TempDir dir;
  const std::string file = (dir.path / "reexec-1-abcdef").string();
  // The content is returned unchanged, line break included. An empty file and a missing one both
  // give no key, yet the file and the variable are gone in every case, so a key cannot be taken
  // twice.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"K", "K"}, {"K\n", "K\n"}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    if (content) write_file(file, *content);
    EnvScope scope("TOLVANE_REEXEC_KEY_FILE", file);
    EXPECT_EQ(take_carried_key(), want);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(env("TOLVANE_REEXEC_KEY_FILE").has_value());
  }
  // Without the variable there is nothing to take, which is how an ordinary start looks.
  EnvScope none("TOLVANE_REEXEC_KEY_FILE", std::nullopt);
  EXPECT_EQ(take_carried_key(), std::nullopt);
}

// ---- taking the carried account ----

TEST(TakeReexecAuthTest, Cases) {
  TempDir dir;
  const std::string file = (dir.path / "tolvane-reexec-1.tok").string();
  // file_var and content are separate so that the variable can be missing while the file exists,
  // and the other way round. When consumed is false, variables and file must be found exactly as
  // they were set.
  struct Case {
    const char* name;
    std::optional<std::string> uid;
    bool file_var;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<CarriedAccount> want;
    bool consumed;  // variables cleared and the file removed
  };
  // The user decides: without a valid one nothing is carried and nothing is touched. With a valid
  // user, a token that is missing, empty or not UTF-8 is dropped, the account is returned without
  // it, and the variables and the named file are still cleared.
  const Case cases[] = {
      {"user and token", "user-1", true, "tok-1", CarriedAccount{"user-1", "tok-1"}, true},
      {"file missing", "user-1", true, std::nullopt, CarriedAccount{"user-1", std::nullopt}, true},
      {"empty file", "user-1", true, "", CarriedAccount{"user-1", std::nullopt}, true},
      {"line break kept", "user-1", true, "tok-1\n", CarriedAccount{"user-1", "tok-1\n"}, true},
      {"token not UTF-8", "user-1", true, "tok-\xff", CarriedAccount{"user-1", std::nullopt}, true},
      {"no file variable", "user-1", false, "tok-1", CarriedAccount{"user-1", std::nullopt}, true},
      {"empty user", "", true, "tok-1", std::nullopt, false},
      {"no user", std::nullopt, true, "tok-1", std::nullopt, false},
      {"user not UTF-8", "user-\xff", true, "tok-1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EnvScope scope(EnvScope::Vars{
        {"TOLVANE_REEXEC_UID", c.uid},
        {"TOLVANE_REEXEC_TOKEN_FILE", c.file_var ? std::optional<std::string>(file) : std::nullopt}});

    std::optional<CarriedAccount> got = take_reexec_auth();
    // Asserted first, because the values are opened below whenever a result is present.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->uid, c.want->uid);
      EXPECT_EQ(got->token, c.want->token);
    }
    if (c.consumed) {
      EXPECT_FALSE(env("TOLVANE_REEXEC_UID").has_value());
      EXPECT_FALSE(env("TOLVANE_REEXEC_TOKEN_FILE").has_value());
      // Without the variable the function does not know the path, so the file on disk says nothing
      // about it and is not checked.
      if (c.file_var) {
        EXPECT_FALSE(fs::exists(file));
      }
    } else {
      EXPECT_EQ(env("TOLVANE_REEXEC_UID"), c.uid);
      // Compared with the path directly because the cases that are not consumed all set the file
      // variable.
      EXPECT_EQ(env("TOLVANE_REEXEC_TOKEN_FILE"), file);
      EXPECT_EQ(fs::exists(file), c.content.has_value());
    }
  }
}

}  // namespace
}  // namespace tolvane::selfupdate
