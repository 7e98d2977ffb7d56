/*
 * Unit tests that call KubernetesServer's coroutine methods directly and check their replies,
 * their statuses and the state left behind. The fixtures form a chain: the base one gives a test
 * its own temporary home, environment and empty registry, the next adds a scripted connector
 * double run as a Node process, and the last prepares a terminal for completion. Helpers fill a
 * protobuf message, run the method to its end and unwrap the reply. The server is built on the
 * first use of server(), so registries, limits and files must be in place by then, or server_ has
 * to be reset first. Failures come in two forms, an error status instead of a reply or a reply
 * whose own fields tell of the failure, and the tests pin down which one applies.
 */
#include "handlers/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "support.h"
#include "util/base64.h"
#include "wire/seal.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using test::run;

// Wraps a message as the server methods take it, with the other two members of Request left
// value-initialised. The message is taken by value, so a caller can move it in, or pass a named
// one and reuse it for the next call.
template <class M>
Request<M> request(M message) {
  return Request<M>{std::move(message), {}, {}};
}

// A kubeconfig with one cluster and user per context, all pointing nowhere.
kube::Kubeconfig kubeconfig_with(std::vector<std::string> contexts, std::optional<std::string> current) {
  kube::Kubeconfig config;
  for (const std::string& name : contexts) {
    kube::Cluster cluster;
    cluster.server = "https://" + name + ".invalid";
    config.clusters.push_back(kube::NamedCluster{name, cluster});
    config.users.push_back(kube::NamedAuthInfo{name, kube::AuthInfo{}});
    kube::Context context;
    context.cluster = name;
    context.user = name;
    config.contexts.push_back(kube::NamedContext{name, context});
  }
  config.current_context = std::move(current);
  return config;
}

// Wall-clock milliseconds since the epoch, to be compared with refreshed_at. The value is cut to
// whole milliseconds, so a test takes one reading before the call and one after it and compares
// with inclusive bounds.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture keeps its own handles to the registry, the seals and the update state that it hands
// to the server. A test can thus change something behind the server's back, such as a staged
// version, or look up what a call has registered.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a mutable string, and home_ can be taken
    // from it only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "tolvane-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    env_.set("TOLVANE_HOME", home_.string());
    // No user kubeconfig unless a test names one; requests to the doubles go straight to them.
    env_.set("KUBECONFIG", (home_ / "no-kubeconfig").string());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    registry_ = std::make_shared<cluster::ClusterRegistry>();
  }
  void TearDown() override {
    // The server goes before the registry and before the home directory it works in. The
    // error_code overload keeps a failed cleanup from throwing out of TearDown.
    server_.reset();
    registry_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Built on demand so a test can prepare the home first.
  KubernetesServer& server() {
    // The server is created with the registry_ and limits_ of this moment, and later calls return
    // the same object. A test that assigns a new registry_ after that must reset server_ first, or
    // its calls still reach the old registry. The check and the creation are not synchronised, so
    // threads must not race to be the first caller.
    if (!server_)
      server_ = KubernetesServer::create(registry_, seals_, updates_, "user-1", std::nullopt, limits_);
    return *server_;
  }

  // Holds client-state.json and the cache directory. Tests write here to prepare a saved state, or
  // block a path here to make saving fail.
  fs::path state_dir() const { return home_ / "kubernetes" / "state"; }

  // Places a regular file where a directory is needed, so that nothing can be created below it.
  static void block(const fs::path& where) {
    // The parents are created so that the file itself can be written. With a regular file as the
    // last component, a later attempt to create that directory or something in it fails, and this
    // works without changing permissions.
    fs::create_directories(where.parent_path());
    std::ofstream(where) << "in the way";
  }

  // Without a version the client_version field stays unset, which is different from sending 0.0.
  // The outcome is checked with EXPECT because gtest's fatal ASSERT macros work only in functions
  // that return void.
  pb::CreateSessionReply create_session(std::optional<std::pair<std::uint32_t, std::uint32_t>> version,
                                        std::string client_pub) {
    pb::CreateSessionRequest message;
    if (version) {
      message.mutable_client_version()->set_major(version->first);
      message.mutable_client_version()->set_minor(version->second);
    }
    message.set_client_pub(std::move(client_pub));
    auto result = run(server().create_session(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  // Two levels of success are involved: result.ok() says that the method answered with a reply,
  // and ok() in that reply says whether the value was stored. This helper checks the first and
  // leaves the second to the test.
  pb::CacheSetReply cache_set(std::string key, std::string value) {
    pb::CacheSetRequest message;
    message.set_key(std::move(key));
    message.set_value(std::move(value));
    auto result = run(server().cache_set(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  pb::CacheGetReply cache_get(std::string key) {
    pb::CacheGetRequest message;
    message.set_key(std::move(key));
    auto result = run(server().cache_get(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  // As with cache_set, the helper insists on a reply but not on a deletion: for a key without an
  // entry the reply itself says ok() is false.
  pb::AckReply cache_delete(std::string key) {
    pb::CacheDeleteRequest message;
    message.set_key(std::move(key));
    auto result = run(server().cache_delete(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  // The reply's own ok() is left to the caller, because a change that could not be saved is also
  // answered with a reply and not with a status.
  pb::SetClientStateReply set_client_state(std::string key, std::string value) {
    pb::SetClientStateRequest message;
    message.set_key(std::move(key));
    message.set_value(std::move(value));
    auto result = run(server().set_client_state(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  pb::GetClientStateReply get_client_state(std::string key) {
    pb::GetClientStateRequest message;
    message.set_key(std::move(key));
    auto result = run(server().get_client_state(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  pb::GetUpdateStatusReply get_update_status() {
    auto result = run(server().get_update_status(request(pb::GetUpdateStatusRequest())));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

  // Members are destroyed in reverse order, so those above server_ outlive the fixture's reference
  // to the server. Keep server_ last.
  test::Env env_;
  fs::path home_;
  std::shared_ptr<cluster::ClusterRegistry> registry_;
  MethodLimits limits_;
  wire::SealRegistry seals_;
  // Shared with the server, so that set_staged() on this handle shows up in replies from a server
  // that is already running.
  std::shared_ptr<selfupdate::UpdateState> updates_ = selfupdate::UpdateState::create();
  std::shared_ptr<KubernetesServer> server_;
};

// ---- CreateSession --------------------------------------------------------------------

std::string expected_user() {
  // Looks up the effective user, not the real one. A user id without a passwd entry, as can happen
  // in a container, gives "unknown", and the reply is expected to say the same.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown";
}

TEST_F(ServerTest, CreateSessionWithoutVersionAndValidKeyRegistersTheSession) {
  // The test needs a real key pair because the server seals only for a usable public key. That the
  // engine's half works is shown by a round trip: text sealed with engine_pub from the reply is
  // opened with the secret found in seals_ under the session id.
  const seal::KeyPair client = seal::generate_keypair();
  const pb::CreateSessionReply reply = create_session(std::nullopt, client.public_key);

  EXPECT_TRUE(reply.compatible());
  EXPECT_EQ(reply.mismatch_reason(), "");
  ASSERT_TRUE(reply.has_engine_version());
  EXPECT_EQ(reply.engine_version().major(), 1u);
  EXPECT_EQ(reply.engine_version().minor(), 3u);
  EXPECT_EQ(reply.engine_build(), "0.0.4");
  EXPECT_EQ(reply.user(), expected_user());
  EXPECT_EQ(reply.current_context(), "");

  std::optional<wire::SessionKeys> keys = seals_.get(reply.session_id());
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->client_pub, client.public_key);
  // The registered secret belongs to the public key the client was given.
  ASSERT_FALSE(reply.engine_pub().empty());
  auto sealed = seal::seal(reply.engine_pub(), "to the engine");
  ASSERT_TRUE(sealed.ok());
  auto opened = seal::open(keys->engine_secret, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "to the engine");
}

TEST_F(ServerTest, CreateSessionVersionDecidesCompatibility) {
  // One valid key serves every case, so the version alone decides whether the session gets sealed.
  const std::string key = seal::generate_keypair().public_key;
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
    bool compatible;
    std::string mismatch;
  };
  // Only the major number counts. The engine is at 1.3, yet 1.99 and 1.0 are both compatible.
  // Major 0 is behind the engine and is told to update the client, while major 2 is ahead and is
  // told to update the engine. The escaped bytes are the UTF-8 form of the dash in the message.
  const Case cases[] = {
      {std::pair{0u, 0u}, false,
       "engine speaks tolvane.kubernetes.v1, client speaks v0 \xe2\x80\x94 update your client"},
      {std::pair{2u, 0u}, false,
       "engine speaks tolvane.kubernetes.v1, client speaks v2 \xe2\x80\x94 update your engine"},
      {std::pair{1u, 99u}, true, ""},
      {std::pair{1u, 0u}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mismatch.empty() ? "compatible" : c.mismatch);
    const pb::CreateSessionReply reply = create_session(c.version, key);
    EXPECT_EQ(reply.compatible(), c.compatible);
    EXPECT_EQ(reply.mismatch_reason(), c.mismatch);
    // An incompatible client's key is ignored.
    EXPECT_EQ(reply.engine_pub().empty(), !c.compatible);
    EXPECT_EQ(seals_.get(reply.session_id()).has_value(), c.compatible);
    // The prefix "ses_" has 4 characters and a UUID in text form has 36, which makes 40. An
    // incompatible client gets a session id as well.
    EXPECT_EQ(reply.session_id().size(), 40u);
  }
}

TEST_F(ServerTest, CreateSessionWithUnusableKeyStaysUnsealed) {
  // All bits set gives the '/' that tells the standard alphabet from the url-safe one. The 32
  // bytes encode to 44 characters: 42 slashes, then '8' for the last 4 bits padded with zeros,
  // then '='.
  const std::string all_ones(32, '\xff');
  const std::string standard = util::base64_encode(all_ones);  // "//...//8=": has '/' and padding
  // Guards the next step, which drops the last character on the assumption that it is the padding.
  ASSERT_EQ(standard.back(), '=');
  std::string unpadded = standard.substr(0, standard.size() - 1);
  // The 31-byte and 33-byte keys also encode to 44 characters, the same as a 32-byte key, so the
  // length of the text cannot rule them out. It takes the decoded size to do that.
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"no padding", unpadded},
      {"url-safe", util::base64url_encode(all_ones)},
      {"31 bytes", util::base64_encode(std::string(31, '\x01'))},
      {"33 bytes", util::base64_encode(std::string(33, '\x01'))},
      {"surrounding space", " " + standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unusable key is not an error. The session is still compatible and gets its id, but
    // engine_pub is empty and nothing is registered in seals_, which is how a client can tell that
    // the session is unsealed.
    const pb::CreateSessionReply reply = create_session(std::pair{1u, 3u}, c.key);
    EXPECT_TRUE(reply.compatible());
    EXPECT_EQ(reply.mismatch_reason(), "");
    EXPECT_EQ(reply.engine_pub(), "");
    EXPECT_FALSE(seals_.get(reply.session_id()).has_value());
    EXPECT_EQ(reply.session_id().rfind("ses_", 0), 0u);
  }
  // The same bytes in canonical form are accepted, so the cases above fail on their form only.
  EXPECT_NE(create_session(std::pair{1u, 3u}, standard).engine_pub(), "");
}

TEST_F(ServerTest, CreateSessionMintsANewIdEveryCall) {
  const pb::CreateSessionReply first = create_session(std::nullopt, "");
  const pb::CreateSessionReply second = create_session(std::nullopt, "");
  // Checks the id as a lowercase random UUID behind the prefix. In the 8-4-4-4-12 layout the first
  // dash is at index 8, and the version digit opens the third group at index 14, where '4' means
  // randomly generated.
  for (const std::string& id : {first.session_id(), second.session_id()}) {
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.substr(0, 4), "ses_");
    const std::string uuid = id.substr(4);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_NE(first.session_id(), second.session_id());
}

TEST_F(ServerTest, CreateSessionReportsStagedUpdate) {
  pb::CreateSessionReply reply = create_session(std::nullopt, "");
  EXPECT_FALSE(reply.update_staged());
  EXPECT_EQ(reply.staged_version(), "");

  // Staged after the server was built and had answered once, so the second reply shows that the
  // state is read per call. The engine_build field keeps naming the running version, 0.0.4, not
  // the staged one.
  updates_->set_staged("0.0.5");
  reply = create_session(std::nullopt, "");
  EXPECT_TRUE(reply.update_staged());
  EXPECT_EQ(reply.staged_version(), "0.0.5");
  EXPECT_EQ(reply.engine_build(), "0.0.4");
}

TEST_F(ServerTest, CreateSessionReportsCurrentContext) {
  // Replacing the registry works without a reset because no server has been built yet in this
  // test.
  registry_ = std::make_shared<cluster::ClusterRegistry>(kubeconfig_with({"prod"}, "prod"));
  EXPECT_EQ(create_session(std::nullopt, "").current_context(), "prod");
}

TEST_F(ServerTest, ConcurrentSessionsAreAllRegistered) {
  const std::string key = seal::generate_keypair().public_key;
  server();  // built before the threads start
  asio::thread_pool pool(4);
  std::mutex mu;
  std::vector<std::string> ids;
  constexpr int kCalls = 64;
  for (int i = 0; i < kCalls; ++i) {
    // The lambda captures the test's locals by reference. That holds because pool.join() waits for
    // the spawned work before the function can leave. The coroutines use server_ directly and not
    // server(), whose lazy creation is not made for several threads.
    asio::co_spawn(
        pool,
        [&]() -> Task<void> {
          pb::CreateSessionRequest message;
          message.set_client_pub(key);
          auto reply = co_await server_->create_session(request(std::move(message)));
          // Locked only after the co_await, so the mutex is never held while the coroutine is
          // suspended. It protects ids alone, and the server gets no help from the test with its
          // own concurrency.
          std::lock_guard lock(mu);
          ids.push_back(reply->session_id());
        },
        asio::detached);
  }
  pool.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  // A set drops duplicates, so equal sizes mean that the 64 ids are all different.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const std::string& id : ids) EXPECT_TRUE(seals_.get(id).has_value()) << id;
}

// ---- GetUpdateStatus ------------------------------------------------------------------

TEST_F(ServerTest, GetUpdateStatusBeforeAndAfterStaging) {
  pb::GetUpdateStatusReply reply = get_update_status();
  EXPECT_EQ(reply.current_version(), "0.0.4");
  EXPECT_EQ(reply.staged_version(), "");
  EXPECT_FALSE(reply.update_staged());

  // Goes through the handle shared with the running server. Afterwards current_version must stay
  // as it was, since staging does not change what is running.
  updates_->set_staged("0.0.5");
  reply = get_update_status();
  EXPECT_EQ(reply.current_version(), "0.0.4");
  EXPECT_EQ(reply.staged_version(), "0.0.5");
  EXPECT_TRUE(reply.update_staged());
}

// ---- Client state ---------------------------------------------------------------------

TEST_F(ServerTest, ClientStateSetThenGet) {
  // The lookup that follows for "other" shows that a missing key is a normal reply with found()
  // false and an empty value. Clients must go by found(), because an empty value can also have
  // been stored.
  EXPECT_TRUE(set_client_state("theme", "dark").ok());
  pb::GetClientStateReply reply = get_client_state("theme");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "dark");

  reply = get_client_state("other");
  EXPECT_FALSE(reply.found());
  EXPECT_EQ(reply.value(), "");

  // The empty key is a key like any other.
  EXPECT_TRUE(set_client_state("", "").ok());
  EXPECT_TRUE(get_client_state("").found());
}

TEST_F(ServerTest, ClientStateIsLoadedFromTheStateFile) {
  // The file has to exist before the first call builds the server. The temporary stream on the
  // next line is closed at the end of its statement, so the content is on disk by the time the
  // server looks for it.
  fs::create_directories(state_dir());
  std::ofstream(state_dir() / "client-state.json") << R"({"layout": "wide"})";
  const pb::GetClientStateReply reply = get_client_state("layout");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "wide");
}

TEST_F(ServerTest, ClientStateUnsavedChangeIsReportedButServed) {
  // With a file in place of the state directory the change cannot be saved. The reply says so
  // through ok(), yet the same server goes on to serve the new value, so a false ok() here does
  // not mean that the old value still applies.
  block(state_dir());
  EXPECT_FALSE(set_client_state("theme", "dark").ok());
  const pb::GetClientStateReply reply = get_client_state("theme");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "dark");
}

// ---- Cache ----------------------------------------------------------------------------

TEST_F(ServerTest, CacheSetThenGetGivesTheSameTime) {
  // Together with the reading after the call this brackets the server's timestamp without the need
  // for a fake clock.
  const std::int64_t before = now_ms();
  const pb::CacheSetReply set = cache_set("pods", "[1,2]");
  EXPECT_TRUE(set.ok());
  EXPECT_GE(set.refreshed_at(), before);
  EXPECT_LE(set.refreshed_at(), now_ms());

  // The padded key "  pods " finds the entry stored as "pods", so blanks around a key do not
  // count. This is also why a key made up of blanks, as in CacheSetThatStoresNothingAnswersNotOk,
  // names nothing.
  const pb::CacheGetReply got = cache_get("  pods ");
  EXPECT_TRUE(got.found());
  EXPECT_EQ(got.value(), "[1,2]");
  EXPECT_EQ(got.refreshed_at(), set.refreshed_at());
}

TEST_F(ServerTest, CacheGetWithoutEntry) {
  const pb::CacheGetReply got = cache_get("missing");
  EXPECT_FALSE(got.found());
  EXPECT_EQ(got.value(), "");
  EXPECT_EQ(got.refreshed_at(), 0);
}

TEST_F(ServerTest, CacheSetThatStoresNothingAnswersNotOk) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void()> prepare;
  };
  // The obstacle is put in place by prepare inside the loop, when its case has its turn. The blank
  // key is therefore tried while the cache directory can still be created, and it fails for its
  // own reason.
  const Case cases[] = {
      {"blank key", " \t ", [] {}},
      {"cache dir blocked", "pods", [this] { block(state_dir() / "cache"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::int64_t before = now_ms();
    const pb::CacheSetReply set = cache_set(c.key, "v");
    EXPECT_FALSE(set.ok());
    // The time is still the one the entry would have carried.
    EXPECT_GE(set.refreshed_at(), before);
    EXPECT_LE(set.refreshed_at(), now_ms());
    EXPECT_FALSE(cache_get(c.key).found());
  }
}

TEST_F(ServerTest, CacheDelete) {
  // Deleting what is not there gives ok() false with an empty error, so it reads as "nothing
  // deleted" and not as a failure with a cause. The second deletion at the end of the test ends
  // the same way.
  pb::AckReply ack = cache_delete("never");
  EXPECT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), "");

  ASSERT_TRUE(cache_set("pods", "v").ok());
  ack = cache_delete("pods");
  EXPECT_TRUE(ack.ok());
  EXPECT_EQ(ack.error(), "");
  EXPECT_FALSE(cache_get("pods").found());
  EXPECT_FALSE(cache_delete("pods").ok());
}

// ---- Streaming methods ----------------------------------------------------------------

TEST_F(ServerTest, StreamingMethodFailsBeforeItsStreamWithAStatus) {
  // A streaming method that fails before its stream exists answers with a status, never with
  // a stream.
  auto streaming = run(server().watch_events(request(pb::EventsRequest())));
  // The fixture's registry is empty and the request names no context, so the method fails while
  // resolving the cluster, before there is something to stream.
  ASSERT_FALSE(streaming.ok());
  EXPECT_EQ(streaming.error().code, StatusCode::failed_precondition);
  EXPECT_EQ(streaming.error().message, "no current context set");
}

// Needs no fixture, as these are free functions without a server. context_status keeps the
// registry's text unchanged and only adds the code, which lets other tests compare the exact
// message.
TEST(ServerStatuses, SharedStatusesCarryTheirCodes) {
  const Status read_only = read_only_status();
  EXPECT_EQ(read_only.code, StatusCode::permission_denied);
  EXPECT_EQ(read_only.message, "cluster is read-only");

  const Status context = context_status(error("no current context set"));
  EXPECT_EQ(context.code, StatusCode::failed_precondition);
  EXPECT_EQ(context.message, "no current context set");
}

// ---- Cluster methods --------------------------------------------------------------------

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fixes the time limit for the cluster tests in one place. The 60 seconds have to stay well above
// the slowest call expected here, which may take up to 11 seconds in TheLimitIsEightSeconds.
template <class T>
T run_pooled(Task<T> task) {
  return test::run_pooled(std::move(task), std::chrono::seconds(60));
}

// A unary call that must answer with a reply.
template <class Rep>
Rep reply_of(Result<Rep, Status> result) {
  // Records a non-fatal failure and hands back an empty reply, so the test goes on and its
  // remaining expectations are reported too. Tests that expect a status look at the Result
  // themselves.
  if (!result.ok()) {
    ADD_FAILURE() << "status " << static_cast<int>(result.error().code) << ": " << result.error().message;
    return Rep();
  }
  return std::move(result).value();
}

// A port where nobody listens.
std::uint16_t closed_port() {
  // Port 0 makes the system choose a free port. The acceptor is closed on return, which leaves
  // that port without a listener, so a connection attempt fails quickly and does not have to time
  // out.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// tests/doubles/connector.mjs with its script and request log in a directory of its own.
class ConnectorService {
 public:
  // Starts the process straight away with the paths of both files, although no script has been
  // written yet. Tests call script() or script_text() before a request whose answer matters.
  explicit ConnectorService(const fs::path& dir)
      : script_(dir / "script.json"),
        log_(dir / "log.jsonl"),
        process_("doubles/connector.mjs", {"--script", script_.string(), "--log", log_.string()}) {}

  // Has no trailing slash. The tests rely on this when they compare it with the stored base_url
  // and when they cut off the scheme to get the bare host.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }

  // The double reads its script again for every request.
  void script(const json::value& script) const { std::ofstream(script_) << json::serialize(script); }
  // Parsing here makes a malformed literal fail in the test that wrote it. The stream in script()
  // is closed at the end of its statement, so the new script is complete on disk before the next
  // request is sent.
  void script_text(std::string_view text) const { script(json::parse(text)); }

  // The requests received so far: {"method", "path", "body", "headers", ...}.
  std::vector<json::object> requests() const {
    // Reads the whole log again on each call and never clears it. Counts therefore grow over a
    // test, and one that loops over cases has to compare with the count taken before its call.
    std::vector<json::object> out;
    std::istringstream lines(test::read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      json::object entry = json::parse(line).as_object();
      // Lines without "n" do not count as requests and are skipped, so that checks for an empty
      // list hold even if the log has other lines.
      if (entry.contains("n")) out.push_back(std::move(entry));
    }
    return out;
  }

  // The arguments of every call, in order.
  std::vector<json::value> call_arguments() const {
    std::vector<json::value> out;
    for (const auto& r : requests()) {
      // Calls are POSTs, while the manifest probe is a GET and drops out here. The log keeps the
      // body as a string of JSON text, which is why it is parsed a second time.
      if (r.at("method") == "POST") out.push_back(json::parse(r.at("body").as_string()).at("arguments"));
    }
    return out;
  }

 private:
  // The order of declaration matters: process_ is started with script_ and log_ as arguments, so
  // both have to be initialised before it. It also means that process_ is destroyed first.
  fs::path script_, log_;
  test::NodeProcess process_;
};

// Adds the connector double and one helper per cluster method. Most helpers unwrap the reply with
// reply_of, since these methods report a failing cluster inside the reply, and a status there
// counts as a test failure.
class ClusterMethodsTest : public ServerTest {
 protected:
  ConnectorService& service() {
    // Started on first use, so tests without a connector do not pay for a Node process. It keeps
    // its files in home_, which exists only once SetUp has run.
    if (!service_) service_.emplace(home_);
    return *service_;
  }

  // Registers a connector cluster directly in the registry; returns its context.
  std::string add_connector(const std::string& name, const std::string& url, bool read_only = false) {
    // Bypasses the server and therefore the manifest probe that AddConnector makes. The record
    // carries exactly the read_only flag given here, which lets a test start from a flag that
    // differs from what the manifest will say.
    Result<std::string> context = registry_->add_connector(name, url, "key", "", "", read_only);
    EXPECT_TRUE(context.ok()) << context.error().message;
    return context ? *context : std::string();
  }

  // Points the registry at kubeconfig files, as the engine loads them at start.
  void use_kubeconfigs(const std::vector<std::string>& files) {
    // Joins the paths with ':', the separator KUBECONFIG uses on Unix, so two files become "a:b".
    // The variable has to be set before load() runs. A server built earlier keeps its old
    // registry, so call this before server() or reset server_ afterwards.
    std::string joined;
    for (const std::string& f : files) joined += (joined.empty() ? "" : ":") + f;
    env_.set("KUBECONFIG", joined);
    registry_ = cluster::ClusterRegistry::load();
  }

  // A kubeconfig whose only context "gone" names a server where nobody listens.
  std::string unreachable_kubeconfig() {
    // The file sets no current-context, so it can be listed next to another kubeconfig without
    // competing for the current one. Its port has no listener, which means that requests fail on
    // connecting, before TLS or the token play a part.
    const fs::path file = home_ / "gone.yaml";
    test::write_file(file,
                     "apiVersion: v1\nkind: Config\nclusters:\n- name: gone\n  cluster:\n    server: "
                     "https://127.0.0.1:" +
                         std::to_string(closed_port()) +
                         "\n    insecure-skip-tls-verify: true\nusers:\n- name: gone\n  user:\n    token: t\n"
                         "contexts:\n- name: gone\n  context:\n    cluster: gone\n    user: gone\n");
    return file.string();
  }

  pb::ListClustersReply list_clusters() {
    return reply_of(run_pooled(server().list_clusters(request(pb::ListClustersRequest()))));
  }
  // The pointer refers into the reply, which has to outlive it. A call such as
  // row_of(list_clusters(), context)->connected() is fine because the temporary reply lives to the
  // end of the full expression. A missing row is recorded as a failure before null is returned.
  const pb::ClusterRow* row_of(const pb::ListClustersReply& reply, const std::string& context) {
    for (const pb::ClusterRow& row : reply.clusters()) {
      if (row.context() == context) return &row;
    }
    ADD_FAILURE() << "no row for " << context;
    return nullptr;
  }
  pb::ConnectReply connect(const std::string& context) {
    pb::ConnectRequest message;
    message.set_context(context);
    return reply_of(run_pooled(server().connect_cluster(request(std::move(message)))));
  }
  pb::HealthReply health(const std::string& context) {
    pb::HealthRequest message;
    message.set_context(context);
    return reply_of(run_pooled(server().cluster_health(request(std::move(message)))));
  }
  // Sends a fixed api key and no auth token. The test that reads the record back relies on both,
  // expecting "the-key" and an empty auth_token.
  pb::AddConnectorReply add_connector_cluster(const std::string& name, const std::string& url,
                                              const std::string& write_key = "") {
    pb::AddConnectorRequest message;
    message.set_name(name);
    message.set_url(url);
    message.set_api_key("the-key");
    message.set_write_key(write_key);
    return reply_of(run_pooled(server().add_connector_cluster(request(std::move(message)))));
  }
  pb::GetConnectorReply get_connector(const std::string& context) {
    pb::GetConnectorRequest message;
    message.set_context(context);
    return reply_of(run_pooled(server().get_connector(request(std::move(message)))));
  }
  std::string get_context() {
    return reply_of(run_pooled(server().get_context(request(pb::GetContextRequest())))).context();
  }
  // Returns the Result as it is, because an unknown context is answered with a status here and not
  // with an error field in the reply.
  Result<pb::ContextReply, Status> set_context(const std::string& context) {
    pb::SetContextRequest message;
    message.set_context(context);
    return run_pooled(server().set_context(request(std::move(message))));
  }

  std::optional<ConnectorService> service_;
};

TEST_F(ClusterMethodsTest, GetAndSetContext) {
  EXPECT_EQ(get_context(), "");  // nothing current

  // The server built by the first get_context() holds the empty registry, so it is dropped before
  // the new one is put in place.
  server_.reset();
  registry_ = std::make_shared<cluster::ClusterRegistry>(kubeconfig_with({"a", "b"}, "a"));
  EXPECT_EQ(get_context(), "a");

  Result<pb::ContextReply, Status> set = set_context("b");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->context(), "b");
  EXPECT_EQ(get_context(), "b");

  // A refused change must leave the current context alone, hence the last check for "b" after the
  // error.
  set = set_context("nope");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, StatusCode::invalid_argument);
  EXPECT_EQ(set.error().message, "no such context: nope");
  EXPECT_EQ(get_context(), "b");
}

TEST_F(ClusterMethodsTest, AddConnectorChecksNameThenUrlBeforeAnyRequest) {
  // The host is that of the running double, so the http and https cases fail on the name or the
  // spelling of the scheme and not for want of a server. The empty request log at the end can then
  // prove that no probe was sent.
  const std::string host = service().url().substr(std::string("http://").size());
  struct Case {
    std::string name, url, error;
  };
  const Case cases[] = {
      {"  ", "ftp://x", "connector name is required"},
      {"", "http://" + host, "connector name is required"},
      {"dev", "HTTPS://" + host, "connector url must start with http:// or https://"},
      {"dev", "Http://" + host, "connector url must start with http:// or https://"},
      {"dev", "ftp://" + host, "connector url must start with http:// or https://"},
      {"dev", host, "connector url must start with http:// or https://"},
      {"dev", "  ", "connector url must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    const pb::AddConnectorReply reply = add_connector_cluster(c.name, c.url);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(reply.context(), "");
    EXPECT_FALSE(reply.read_only());
  }
  EXPECT_THAT(service().requests(), IsEmpty());
  EXPECT_TRUE(registry_->list().empty());
}

TEST_F(ClusterMethodsTest, AddConnectorProbesRegistersAndCanBeReadBack) {
  service().script_text(R"({"manifest": {"json": {"readOnly": true, "forceExec": ["kubectl", 3, "helm"]}}})");
  // The inputs carry blanks and extra slashes on purpose. "  dev \t" must become "dev" and with it
  // the context "connector:dev", the url must lose its blanks and the trailing "//", and " w "
  // must become "w".
  pb::AddConnectorReply reply = add_connector_cluster("  dev \t", " " + service().url() + "// ", " w ");
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.context(), "connector:dev");
  EXPECT_TRUE(reply.read_only());

  // The probe went to the trimmed URL with the request's keys.
  std::vector<json::object> requests = service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/manifest");
  // The head is the raw header text. Including the line end in the expected piece makes sure that
  // the value stops there, so an untrimmed "w " would not match.
  const std::string head(requests[0].at("head").as_string());
  EXPECT_THAT(head, HasSubstr("x-api-key: the-key\r\n"));
  EXPECT_THAT(head, HasSubstr("x-write-key: w\r\n"));

  const pb::GetConnectorReply record = get_connector("connector:dev");
  EXPECT_TRUE(record.found());
  EXPECT_EQ(record.name(), "dev");
  EXPECT_EQ(record.base_url(), service().url());
  EXPECT_EQ(record.api_key(), "the-key");
  EXPECT_EQ(record.auth_token(), "");
  EXPECT_EQ(record.write_key(), "w");
  EXPECT_TRUE(registry_->read_only_for("connector:dev"));

  // The same name again replaces the record under the same context.
  service().script_text(R"({"manifest": {"json": {"readOnly": false}}})");
  // This call sends no write key, and the record afterwards has an empty one. Adding a name again
  // thus replaces the record as a whole and does not merge it with the old fields.
  reply = add_connector_cluster("dev", service().url());
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.context(), "connector:dev");
  EXPECT_FALSE(reply.read_only());
  EXPECT_FALSE(registry_->read_only_for("connector:dev"));
  EXPECT_EQ(get_connector("connector:dev").write_key(), "");
  EXPECT_EQ(registry_->list().size(), 1u);
}

TEST_F(ClusterMethodsTest, AddConnectorThatCannotBeProbedRegistersNothing) {
  const std::string gone = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string manifest;  // the double's manifest reply; empty: use the closed port
    std::string error;     // exact, or the beginning when it ends with "..."
  };
  // The 500 case carries a well-formed manifest that must not be used, as the status is looked at
  // first. Texts from the parser or the network are not fixed, so those cases give only the
  // beginning and mark the rest with dots.
  const Case cases[] = {
      {R"({"status": 401})", "connector unreachable: CLUSTER_UNAUTHORIZED: connector manifest (HTTP 401)"},
      {R"({"status": 403, "json": {"error": "no"}})",
       "connector unreachable: CLUSTER_UNAUTHORIZED: connector manifest (HTTP 403)"},
      {R"({"status": 500, "json": {"readOnly": true}})",
       "connector unreachable: connector manifest failed (HTTP 500)"},
      {R"({"status": 200})", "connector unreachable: connector manifest parse: ..."},
      {R"({"status": 200, "text": "{not json"})", "connector unreachable: connector manifest parse: ..."},
      {"", "connector unreachable: connector manifest: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    std::string url = gone;
    if (!c.manifest.empty()) {
      service().script(json::object{{"manifest", json::parse(c.manifest)}});
      url = service().url();
    }
    const pb::AddConnectorReply reply = add_connector_cluster("dev", url);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.context(), "");
    EXPECT_FALSE(reply.read_only());
    if (c.error.ends_with("...")) {
      // Cuts the three dots off before comparing. The check on the size then makes sure that some
      // detail follows the fixed beginning.
      EXPECT_THAT(reply.error(), StartsWith(c.error.substr(0, c.error.size() - 3)));
      EXPECT_GT(reply.error().size(), c.error.size() - 3);
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_FALSE(get_connector("connector:dev").found());
  }
  EXPECT_TRUE(registry_->list().empty());
}

TEST_F(ClusterMethodsTest, RemoveAndGetConnector) {
  registry_ = std::make_shared<cluster::ClusterRegistry>(kubeconfig_with({"kube"}, "kube"));
  const std::string context = add_connector("dev", service().url());

  // No context, a kubeconfig context and an unknown connector give the same answer: found() false
  // with empty fields, and no status.
  for (const std::string& other : {std::string(), std::string("kube"), std::string("connector:other")}) {
    SCOPED_TRACE(other);
    const pb::GetConnectorReply reply = get_connector(other);
    EXPECT_FALSE(reply.found());
    EXPECT_EQ(reply.name(), "");
    EXPECT_EQ(reply.base_url(), "");
  }

  // The message is passed by name and so copied into each request, which lets the test change its
  // context and send it again.
  pb::RemoveConnectorRequest message;
  message.set_context("connector:other");
  pb::AckReply ack = reply_of(run_pooled(server().remove_connector_cluster(request(message))));
  EXPECT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), "no such connector cluster: connector:other");

  message.set_context(context);
  ack = reply_of(run_pooled(server().remove_connector_cluster(request(message))));
  EXPECT_TRUE(ack.ok());
  EXPECT_EQ(ack.error(), "");
  EXPECT_FALSE(get_connector(context).found());
  // The second removal of the same context must fail, which shows that the first one really took
  // the record out of the registry.
  ack = reply_of(run_pooled(server().remove_connector_cluster(request(message))));
  EXPECT_FALSE(ack.ok());
}

TEST_F(ClusterMethodsTest, AddKubeconfig) {
  // Both contexts share one cluster and one user, and they are reported in the order of the file.
  // The second import below is valid YAML with an empty list, and it is refused in the reply and
  // not with a status.
  pb::AddKubeconfigRequest message;
  message.set_name("team");
  message.set_yaml(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://c.invalid\n"
      "users:\n- name: u\n  user:\n    token: t\ncontexts:\n- name: team-a\n  context:\n    cluster: c\n"
      "    user: u\n- name: team-b\n  context:\n    cluster: c\n    user: u\ncurrent-context: team-b\n");
  pb::AddKubeconfigReply reply = reply_of(run_pooled(server().add_kubeconfig(request(message))));
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.error(), "");
  EXPECT_THAT(std::vector<std::string>(reply.contexts().begin(), reply.contexts().end()),
              ElementsAre("team-a", "team-b"));
  EXPECT_EQ(get_context(), "team-b");  // none was current: the imported one applies

  message.set_yaml("apiVersion: v1\nkind: Config\ncontexts: []\n");
  reply = reply_of(run_pooled(server().add_kubeconfig(request(message))));
  EXPECT_FALSE(reply.ok());
  EXPECT_THAT(reply.contexts(), IsEmpty());
  EXPECT_EQ(reply.error(), "kubeconfig contains no contexts");
}

TEST_F(ClusterMethodsTest, ListClustersFollowsEachConnectorsManifest) {
  registry_ = std::make_shared<cluster::ClusterRegistry>(kubeconfig_with({"kube"}, "kube"));
  // The starting flags are the opposite of what would hide a mistake: "live" begins writable and
  // its manifest says read-only, while "gone" begins read-only and must stay so although its probe
  // fails.
  const std::string live = add_connector("live", service().url(), false);
  const std::string gone = add_connector("gone", "http://127.0.0.1:" + std::to_string(closed_port()), true);

  service().script_text(
      R"({"manifest": {"json": {"readOnly": true, "forceExec": ["kubectl", 1, null, "helm"]}}})");
  pb::ListClustersReply reply = list_clusters();
  ASSERT_EQ(reply.clusters_size(), 3);
  EXPECT_EQ(reply.clusters(0).context(), "kube");  // kubeconfig contexts first
  EXPECT_TRUE(reply.clusters(0).current());
  EXPECT_FALSE(reply.clusters(0).is_connector());
  EXPECT_EQ(reply.clusters(0).cluster(), "kube");
  EXPECT_EQ(reply.clusters(0).server(), "https://kube.invalid");
  EXPECT_THAT(reply.clusters(0).force_exec(), IsEmpty());

  const pb::ClusterRow* row = row_of(reply, live);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->is_connector());
  EXPECT_TRUE(row->read_only());
  // The list in the manifest is ["kubectl", 1, null, "helm"]. Entries that are not strings are
  // dropped, and the rest keep their order.
  EXPECT_THAT(std::vector<std::string>(row->force_exec().begin(), row->force_exec().end()),
              ElementsAre("kubectl", "helm"));
  EXPECT_TRUE(registry_->read_only_for(live));

  // An unreachable connector keeps its row and its flag as the registry has them.
  row = row_of(reply, gone);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->read_only());
  EXPECT_THAT(row->force_exec(), IsEmpty());
  EXPECT_TRUE(registry_->read_only_for(gone));

  // The flag follows the manifest both ways.
  service().script_text(R"({"manifest": {"json": {"readOnly": "true"}}})");
  // The text "true" is not a JSON boolean and counts as not read-only. This manifest also has no
  // forceExec, so the commands of the previous one must disappear from the row.
  reply = list_clusters();
  row = row_of(reply, live);
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->read_only());
  EXPECT_THAT(row->force_exec(), IsEmpty());
  EXPECT_FALSE(registry_->read_only_for(live));

  // A failing manifest changes nothing.
  registry_->set_connector_read_only(live, true);
  // The last manifest had cleared the flag, so it is set to true directly in the registry first.
  // If a failed probe reset the flag, the check for true would now notice.
  service().script_text(R"({"manifest": {"status": 500}})");
  reply = list_clusters();
  row = row_of(reply, live);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->read_only());
  EXPECT_TRUE(registry_->read_only_for(live));
}

TEST_F(ClusterMethodsTest, ListClustersProbesSilentConnectorsOneAfterAnother) {
  // Set before the first server() call, as the limits are handed over on creation. The double
  // waits 20 seconds, so finishing in under 10 shows that its answers were not awaited. Two probes
  // of 1 second in sequence give the lower bound of 2 seconds.
  limits_.manifest_probe = 1s;
  const std::string a = add_connector("a", service().url(), true);
  const std::string b = add_connector("b", service().url(), false);
  service().script_text(
      R"({"manifest": {"delayMs": 20000, "json": {"readOnly": false, "forceExec": ["x"]}}})");

  const auto start = Clock::now();
  const pb::ListClustersReply reply = list_clusters();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2s);  // one limit per connector, not one for all
  EXPECT_LT(took, 10s);
  ASSERT_EQ(reply.clusters_size(), 2);
  EXPECT_TRUE(row_of(reply, a)->read_only());
  EXPECT_FALSE(row_of(reply, b)->read_only());
  for (const pb::ClusterRow& row : reply.clusters()) EXPECT_THAT(row.force_exec(), IsEmpty());
  EXPECT_TRUE(registry_->read_only_for(a));
}

TEST_F(ClusterMethodsTest, ListClustersWaitsSixSecondsForASilentConnector) {
  // Leaves limits_ alone to measure the default. The connector starts read-only while the late
  // manifest says otherwise, so the flag also shows that an answer after the limit has no effect.
  const std::string a = add_connector("a", service().url(), true);
  service().script_text(R"({"manifest": {"delayMs": 30000, "json": {"readOnly": false}}})");
  const auto start = Clock::now();
  const pb::ListClustersReply reply = list_clusters();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(row_of(reply, a)->read_only());
}

TEST_F(ClusterMethodsTest, ConnectAndHealthOfConnectorClusters) {
  const std::string context = add_connector("dev", service().url());
  struct Case {
    const char* name;
    std::string result;  // the "cluster_info" result
    std::string version;
    std::uint32_t total, ready;
  };
  // Counts are taken from JSON integers only: -1, 2.0, "3" and true all give 0. Integers too large
  // for the field keep their low 32 bits, so 4294967297, which is 2^32 + 1, becomes 1, and 2^64 -
  // 1 becomes 4294967295. A result of the wrong shape still counts as connected and healthy, with
  // empty fields.
  const Case cases[] = {
      {"full", R"({"version": "v1.29.3", "nodes": {"total": 3, "ready": 2}})", "v1.29.3", 3, 2},
      {"no nodes", R"({"version": "v1.29.3"})", "v1.29.3", 0, 0},
      {"version not a string", R"({"version": 129, "nodes": {"total": 1, "ready": 1}})", "", 1, 1},
      {"negative and fractional counts", R"({"nodes": {"total": -1, "ready": 2.0}})", "", 0, 0},
      {"low 32 bits", R"({"nodes": {"total": 4294967297, "ready": 18446744073709551615}})", "", 1,
       4294967295u},
      {"counts as strings", R"({"nodes": {"total": "3", "ready": true}})", "", 0, 0},
      {"not an object", R"(["v1"])", "", 0, 0},
      {"null", "null", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text: the double would rewrite numbers such as 2.0 if it serialised them.
    json::object op{{"call", json::object{{"text", "{\"result\": " + c.result + "}"}}}};
    service().script(json::object{{"ops", json::object{{"cluster_info", op}}}});

    const pb::ConnectReply connected = connect(context);
    EXPECT_TRUE(connected.ok());
    EXPECT_EQ(connected.error(), "");
    EXPECT_EQ(connected.server_version(), c.version);

    const pb::HealthReply healthy = health(context);
    EXPECT_TRUE(healthy.healthy());
    EXPECT_EQ(healthy.error(), "");
    EXPECT_EQ(healthy.server_version(), c.version);
    EXPECT_EQ(healthy.nodes_total(), c.total);
    EXPECT_EQ(healthy.nodes_ready(), c.ready);
  }
  // Called with empty arguments.
  for (const json::value& args : service().call_arguments()) EXPECT_EQ(args, json::object());
}

TEST_F(ClusterMethodsTest, ConnectorFailuresArePassedOnInTheReply) {
  const std::string context = add_connector("dev", service().url());
  struct Case {
    const char* name;
    std::string op;
    std::string error;
  };
  // The text names the route that failed: "connector stream" where the op is scripted with a
  // stream, "connector call" where it has only a plain call. An error event from the connector is
  // passed on word for word, without a prefix.
  const Case cases[] = {
      {"stream refused", R"({"stream": {"status": 401}})",
       "CLUSTER_UNAUTHORIZED: connector stream 'cluster_info' (HTTP 401)"},
      {"stream error event", R"({"stream": {"events": [{"t": "error", "error": "cluster is on fire"}]}})",
       "cluster is on fire"},
      {"no such op", "{}", "unknown operation 'cluster_info'"},
      {"plain call refused", R"({"call": {"status": 403}})",
       "CLUSTER_UNAUTHORIZED: connector call 'cluster_info' (HTTP 403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().script(json::object{{"ops", json::object{{"cluster_info", json::parse(c.op)}}}});
    // The helper records a failure if a status comes back, so this line also checks that a failing
    // connector leads to a normal reply.
    const pb::ConnectReply connected = connect(context);
    EXPECT_FALSE(connected.ok());
    EXPECT_EQ(connected.error(), c.error);
    EXPECT_EQ(connected.server_version(), "");
    const pb::HealthReply healthy = health(context);
    EXPECT_FALSE(healthy.healthy());
    EXPECT_EQ(healthy.error(), c.error);
  }
}

TEST_F(ClusterMethodsTest, ConnectAndHealthWithoutAClient) {
  // Nothing current and no context named: the registry's text, in the reply.
  const pb::ConnectReply connected = connect("");
  EXPECT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "no current context set");
  const pb::HealthReply healthy = health("");
  EXPECT_FALSE(healthy.healthy());
  EXPECT_EQ(healthy.error(), "no current context set");

  // A named but unknown context is reported in the reply as well. The same text comes from
  // client_for as a failed_precondition status, so it is connect and health that turn the status
  // into a field.
  EXPECT_EQ(connect("nope").error(), "no such context: nope");
  EXPECT_EQ(health("nope").error(), "no such context: nope");
}

TEST_F(ClusterMethodsTest, ConnectAndHealthOfKubeconfigClusters) {
  // The double supplies the path of its kubeconfig and the name of its context. It is listed
  // together with the unreachable cluster, so one server sees a cluster that answers and one that
  // does not.
  test::NodeProcess api("doubles/kube_api/server.mjs", {});
  use_kubeconfigs({api.text("kubeconfig"), unreachable_kubeconfig()});
  const std::string context = api.text("context");

  // Read before the first connect to show that connected() comes from the call and not from the
  // kubeconfig. The same row is read again after connecting and must have changed.
  EXPECT_FALSE(row_of(list_clusters(), context)->connected());
  pb::ConnectReply connected = connect(context);
  EXPECT_TRUE(connected.ok());
  EXPECT_EQ(connected.server_version(), "v1.32.4");
  EXPECT_EQ(connected.error(), "");
  EXPECT_TRUE(row_of(list_clusters(), context)->connected());

  // The empty context is the current one, which the double's kubeconfig names.
  pb::HealthReply healthy = health("");
  EXPECT_TRUE(healthy.healthy());
  EXPECT_EQ(healthy.error(), "");
  EXPECT_EQ(healthy.server_version(), "v1.32.4");
  EXPECT_EQ(healthy.nodes_total(), 3u);
  EXPECT_EQ(healthy.nodes_ready(), 3u);

  // A server that does not answer: connected all the same, but not healthy.
  connected = connect("gone");
  EXPECT_TRUE(connected.ok());
  EXPECT_EQ(connected.server_version(), "");
  EXPECT_EQ(connected.error(), "");
  EXPECT_TRUE(row_of(list_clusters(), "gone")->connected());
  healthy = health("gone");
  EXPECT_FALSE(healthy.healthy());
  EXPECT_THAT(healthy.error(), StartsWith("api unreachable: "));
  EXPECT_GT(healthy.error().size(), std::string("api unreachable: ").size());
  EXPECT_EQ(healthy.nodes_total(), 0u);
}

TEST_F(ClusterMethodsTest, HealthReportsAFailedVersionButNotAFailedNodeListing) {
  // The fault hits only /version. Connecting still succeeds with an empty version, whereas health
  // needs the version and reports the failure with the server's own message in it.
  test::NodeProcess api(
      "doubles/kube_api/server.mjs",
      {"--fault", R"({"path": "/version", "status": 500, "message": "version is broken"})"});
  use_kubeconfigs({api.text("kubeconfig")});
  pb::ConnectReply connected = connect("");
  EXPECT_TRUE(connected.ok());
  EXPECT_EQ(connected.server_version(), "");
  pb::HealthReply healthy = health("");
  EXPECT_FALSE(healthy.healthy());
  EXPECT_THAT(healthy.error(), StartsWith("api unreachable: "));
  EXPECT_THAT(healthy.error(), HasSubstr("version is broken"));

  test::NodeProcess nodes_down("doubles/kube_api/server.mjs",
                               {"--fault", R"({"path": "/api/v1/nodes", "status": 503})"});
  use_kubeconfigs({nodes_down.text("kubeconfig")});
  // use_kubeconfigs has replaced registry_, but the server from the first half still holds the old
  // one. Without the reset, health("") would ask the first double again.
  server_.reset();
  healthy = health("");
  EXPECT_TRUE(healthy.healthy());
  EXPECT_EQ(healthy.error(), "");
  EXPECT_EQ(healthy.server_version(), "v1.32.4");
  // Zero nodes in a healthy reply can therefore also mean that the listing failed. The reply has
  // no error text to tell the two apart.
  EXPECT_EQ(healthy.nodes_total(), 0u);
  EXPECT_EQ(healthy.nodes_ready(), 0u);
}

TEST_F(ClusterMethodsTest, ClientForTurnsRegistryFailuresIntoFailedPrecondition) {
  // Calls the helper method itself, without a request around it. Methods that let its status
  // through, such as complete_exec, answer with this code and text.
  Result<kube::Client, Status> client = run_pooled(server().client_for(""));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, StatusCode::failed_precondition);
  EXPECT_EQ(client.error().message, "no current context set");

  client = run_pooled(server().client_for("nope"));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, StatusCode::failed_precondition);
  EXPECT_EQ(client.error().message, "no such context: nope");
}

// ---- Completion ------------------------------------------------------------------------

class CompleteExecTest : public ClusterMethodsTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, because it creates the home that service() writes to and
    // would otherwise overwrite the registry. The current context is "kube" and not the connector,
    // so tests must name context_ to reach the connector.
    ClusterMethodsTest::SetUp();
    registry_ = std::make_shared<cluster::ClusterRegistry>(kubeconfig_with({"kube"}, "kube"));
    context_ = add_connector("dev", service().url());
  }

  // Context, namespace, pod and container identify a terminal. The values have to match those sent
  // by complete(), or a stored state would not be found.
  std::string key() const { return kube_ops::terminal_key(context_, "demo", "web-0", "app"); }

  // Goes through server() and so builds it if need be. A test that changes limits_ has to do it
  // before calling this.
  void store_state(json::value state) { server().kube().shells.set(key(), std::move(state)); }

  Result<pb::CompleteExecReply, Status> complete(const std::string& line, std::string context = "") {
    pb::CompleteExecRequest message;
    // An empty argument stands for the connector's context, so this helper cannot send a request
    // without one. AnUnresolvableContextIsTheOnlyStatus builds its message by hand for that
    // reason.
    message.set_context(context.empty() ? context_ : context);
    message.set_namespace_("demo");
    message.set_pod("web-0");
    message.set_container("app");
    message.set_line(line);
    return run_pooled(server().complete_exec(request(std::move(message))));
  }

  // pod_exec answered as a streamed exec: stdout in chunks, the state in the trailer.
  void answer_stream(const std::string& stdout_text, std::optional<json::value> state, int delay_ms = 0) {
    json::object trailer{{"exitCode", 0}};
    // Without a state the key is missing from the trailer altogether, which is not the same as
    // sending a null.
    if (state) trailer["state"] = *state;
    json::array events{json::object{{"t", "meta"}, {"kind", "exec"}, {"meta", json::object()}},
                       json::object{{"t", "chunk"}, {"data", json::object{{"stdout", stdout_text}}}},
                       json::object{{"t", "end"}, {"trailer", trailer}}};
    json::object stream{{"events", events}, {"delayMs", delay_ms}};
    service().script(json::object{{"ops", json::object{{"pod_exec", json::object{{"stream", stream}}}}}});
  }

  // pod_exec answered by "/call" with a ready-made result.
  void answer_call(json::value result) {
    // The result is handed over as it is, so it can be something a streamed exec cannot express,
    // such as a bare string or a stdout that is not text.
    json::object call{{"json", json::object{{"result", std::move(result)}}}};
    service().script(json::object{{"ops", json::object{{"pod_exec", json::object{{"call", call}}}}}});
  }

  static std::vector<std::string> candidates(const pb::CompleteExecReply& reply) {
    return {reply.candidates().begin(), reply.candidates().end()};
  }

  std::string context_;
};

TEST_F(CompleteExecTest, KubeconfigContextsAreNotServed) {
  Result<pb::CompleteExecReply, Status> reply = complete("cat /etc/hos", "kube");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->error(), "completion is only served for connector clusters");
  EXPECT_THAT(candidates(*reply), IsEmpty());
  EXPECT_EQ(reply->prefix(), "");
  EXPECT_EQ(reply->cwd(), "");
  // The refusal has to come before anything is sent, and the connector's empty log shows that it
  // was not asked on behalf of another cluster.
  EXPECT_THAT(service().requests(), IsEmpty());
}

TEST_F(CompleteExecTest, AnUnresolvableContextIsTheOnlyStatus) {
  // Takes the place of the registry from SetUp before a server exists. With no contexts at all and
  // none named in the request, nothing can be resolved.
  registry_ = std::make_shared<cluster::ClusterRegistry>();
  pb::CompleteExecRequest message;
  message.set_line("ls ");
  Result<pb::CompleteExecReply, Status> reply =
      run_pooled(server().complete_exec(request(std::move(message))));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, StatusCode::failed_precondition);
  EXPECT_EQ(reply.error().message, "no current context set");
}

TEST_F(CompleteExecTest, ListsTheDirectoryOfTheWordOnThePod) {
  const json::value state = json::object{{"cwd", "/srv"}, {"env", json::object{{"A", "1"}}}};
  store_state(state);
  struct Case {
    std::string line, command, prefix;
  };
  // The last word is split at its last slash: "/etc/hos" gives the directory '/etc' and the prefix
  // "hos", and a word without a slash lists '.'. Directories are quoted for the shell, so
  // "~x;reboot;" arrives as a plain name and is not run. A leading ~/ stays unquoted, since the
  // shell would not expand it inside quotes. Quotes typed by the user are resolved and not
  // doubled.
  const Case cases[] = {
      {"cat /etc/hos", "ls -1Ap -- '/etc'", "hos"},
      {"./scr", "ls -1Ap -- '.'", "scr"},
      {"ls ", "ls -1Ap -- '.'", ""},
      {"vi ~/.bash", "ls -1Ap -- ~/", ".bash"},
      {"cat ~x;reboot;/a", "ls -1Ap -- '~x;reboot;'", "a"},
      {"cd 'my dir'/su", "ls -1Ap -- 'my dir'", "su"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The listing is out of order and contains "./" to show that the reply is sorted and leaves
    // that entry out. "b/" keeps the slash that marks it as a directory.
    answer_stream("b/\nzeta\na\n./\n", json::object{{"cwd", "/srv/app"}});
    // The log grows from case to case, so the test compares with this count to see that one
    // completion makes exactly one call.
    const std::size_t before = service().call_arguments().size();
    const pb::CompleteExecReply reply = reply_of(complete(c.line));
    EXPECT_EQ(reply.error(), "");
    EXPECT_EQ(reply.prefix(), c.prefix);
    EXPECT_EQ(reply.cwd(), "/srv/app");
    EXPECT_THAT(candidates(reply), ElementsAre("a", "b/", "zeta"));  // every entry, whatever the prefix

    const std::vector<json::value> calls = service().call_arguments();
    ASSERT_EQ(calls.size(), before + 1);
    // JSON objects compare without regard to key order. The state is the stored one in full, env
    // included, and it still says "/srv" in later rounds although the previous answers reported
    // "/srv/app".
    const json::value want = {{"command", c.command},
                              {"container", "app"},
                              {"name", "web-0"},
                              {"namespace", "demo"},
                              {"state", state}};
    EXPECT_EQ(calls.back(), want);
  }
}

TEST_F(CompleteExecTest, ABlankLineAsksOnlyForTheWorkingDirectory) {
  // With a stored one, nothing is sent at all.
  store_state(json::object{{"cwd", "/home/app"}});
  pb::CompleteExecReply reply = reply_of(complete("  "));
  EXPECT_EQ(reply.cwd(), "/home/app");
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.prefix(), "");
  EXPECT_THAT(candidates(reply), IsEmpty());
  EXPECT_THAT(service().requests(), IsEmpty());

  // Without one, "true" runs to learn it, and any listing in the answer is ignored.
  pb::CompleteExecRequest message;
  // Names neither namespace nor container, which makes it a different terminal from the one whose
  // state was stored above. That is why a call is needed here to learn the directory.
  message.set_context(context_);
  message.set_pod("web-0");
  message.set_line("");
  answer_stream("a\nb\n", json::object{{"cwd", "/root"}});
  reply = reply_of(run_pooled(server().complete_exec(request(message))));
  EXPECT_EQ(reply.cwd(), "/root");
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.prefix(), "");
  EXPECT_THAT(candidates(reply), IsEmpty());
  ASSERT_EQ(service().call_arguments().size(), 1u);
  // Empty namespace and container are left out; no state was stored for this terminal.
  EXPECT_EQ(service().call_arguments()[0], (json::value{{"command", "true"}, {"name", "web-0"}}));
}

TEST_F(CompleteExecTest, ACommandNameIsNotListed) {
  store_state(json::object{{"cwd", "/srv"}});
  // The first word without a slash is a command name, with or without blanks before it. "./scr" in
  // the test above is a first word too, but its slash makes it a path, and it is listed.
  for (const char* line : {"gi", "  gi"}) {
    SCOPED_TRACE(line);
    const pb::CompleteExecReply reply = reply_of(complete(line));
    EXPECT_EQ(reply.prefix(), "gi");
    EXPECT_EQ(reply.cwd(), "/srv");
    EXPECT_EQ(reply.error(), "");
    EXPECT_THAT(candidates(reply), IsEmpty());
  }
  EXPECT_THAT(service().requests(), IsEmpty());
}

TEST_F(CompleteExecTest, TheAnswersStateDecidesTheWorkingDirectory) {
  struct Case {
    const char* name;
    json::value result;
    std::string cwd;
    std::vector<std::string> candidates;
  };
  // A string cwd in the answer wins, even an empty one. Anything else falls back to the stored
  // "/stored". Candidates come from stdout alone, so a denied listing gives none but still updates
  // the directory, and it is not reported as an error.
  const Case cases[] = {
      {"state with cwd", json::parse(R"({"stdout": "x\n", "state": {"cwd": "/new"}})"), "/new", {"x"}},
      {"empty cwd counts", json::parse(R"({"stdout": "x\n", "state": {"cwd": ""}})"), "", {"x"}},
      {"cwd not a string", json::parse(R"({"stdout": "x\n", "state": {"cwd": 7}})"), "/stored", {"x"}},
      {"no state", json::parse(R"({"stdout": "x\n"})"), "/stored", {"x"}},
      {"no stdout", json::parse(R"({"stderr": "ls: denied", "state": {"cwd": "/new"}})"), "/new", {}},
      {"stdout not a string", json::parse(R"({"stdout": ["x"]})"), "/stored", {}},
      {"not an object", json::parse(R"("x\n")"), "/stored", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew in each round, so that the fallback is known and does not depend on the case
    // before.
    store_state(json::object{{"cwd", "/stored"}});
    answer_call(c.result);
    const pb::CompleteExecReply reply = reply_of(complete("cat f"));
    EXPECT_EQ(reply.error(), "");
    EXPECT_EQ(reply.prefix(), "f");
    EXPECT_EQ(reply.cwd(), c.cwd);
    EXPECT_EQ(candidates(reply), c.candidates);
  }
}

TEST_F(CompleteExecTest, TheAnswersStateIsNeverStored) {
  const json::value stored = json::object{{"cwd", "/from-exec"}};
  store_state(stored);
  answer_stream("a\n", json::object{{"cwd", "/elsewhere"}});
  EXPECT_EQ(reply_of(complete("ls ")).cwd(), "/elsewhere");
  // Completion may report a directory but must not move the user's shell there. The stored state
  // keeps "/from-exec" although the reply said "/elsewhere".
  EXPECT_EQ(server().kube().shells.get(key()), stored);

  // Nor is one stored for a terminal that had none.
  const std::string fresh = kube_ops::terminal_key(context_, "demo", "web-0", "");
  pb::CompleteExecRequest message;
  message.set_context(context_);
  message.set_namespace_("demo");
  message.set_pod("web-0");
  message.set_line("");
  // The script from above is still in force, so the answer does carry a state. This makes the
  // check that follows meaningful: there was something to store, and it was not stored.
  EXPECT_EQ(reply_of(run_pooled(server().complete_exec(request(message)))).cwd(), "/elsewhere");
  EXPECT_EQ(server().kube().shells.get(fresh), std::nullopt);
}

TEST_F(CompleteExecTest, CallFailuresKeepTheStoredDirectory) {
  store_state(json::object{{"cwd", "/stored"}});
  struct Case {
    const char* name;
    std::string op;
    std::string error;
  };
  // Unlike an unresolvable context, a failing connector call is told in the reply. The prefix
  // stays empty even though the line has one, "hos", while cwd still gives the stored directory.
  const Case cases[] = {
      {"no such op", "{}", "unknown operation 'pod_exec'"},
      {"refused", R"({"stream": {"status": 401}})",
       "CLUSTER_UNAUTHORIZED: connector stream 'pod_exec' (HTTP 401)"},
      {"error event", R"({"stream": {"events": [{"t": "error", "error": "pod is gone"}]}})", "pod is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().script(json::object{{"ops", json::object{{"pod_exec", json::parse(c.op)}}}});
    const pb::CompleteExecReply reply = reply_of(complete("cat /etc/hos"));
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(reply.cwd(), "/stored");
    EXPECT_EQ(reply.prefix(), "");
    EXPECT_THAT(candidates(reply), IsEmpty());
  }
}

TEST_F(CompleteExecTest, ASlowConnectorTimesOut) {
  // Has to come before store_state, which builds the server with the limits as they are then. The
  // connector is set to wait 20 seconds, so a reply in under 5 shows that the limit ended the
  // call.
  limits_.completion = 500ms;
  store_state(json::object{{"cwd", "/stored"}});
  answer_stream("a\n", std::nullopt, 20000);
  const auto start = Clock::now();
  const pb::CompleteExecReply reply = reply_of(complete("cat /etc/hos"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.error(), "completion timed out");
  EXPECT_EQ(reply.cwd(), "/stored");
  EXPECT_EQ(reply.prefix(), "");
  EXPECT_THAT(candidates(reply), IsEmpty());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

TEST_F(CompleteExecTest, TheLimitIsEightSeconds) {
  // This scripts only the connector and builds no server. The server is created in complete() with
  // the untouched default limits, and the bounds of 8 and 11 seconds pin down that default with
  // some room for a slow machine.
  answer_stream("a\n", std::nullopt, 30000);
  const auto start = Clock::now();
  const pb::CompleteExecReply reply = reply_of(complete("cat /etc/hos"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.error(), "completion timed out");
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 11s);
}

}  // namespace
}  // namespace tolvane::handlers
