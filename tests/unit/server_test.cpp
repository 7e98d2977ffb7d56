/*
 * Calls KubernetesServer methods directly and checks both their replies and what they leave behind
 * in the seal registry, the cache and the client state. The fixture's helpers fill a request
 * message, hand it to a server built on first use, and drive the returned coroutine to its end
 * with run(). Files go into a temporary home that the server finds through TOLVANE_HOME. Another
 * registry or a saved state file must be in place before the first helper call, because that call
 * builds the server.
 */
#include "grpc/server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "seal.h"
#include "util/base64.h"

namespace tolvane::grpc {
namespace {

namespace fs = std::filesystem;

// Runs one method call to its end on a private io_context. A method that throws fails the
// test through the rethrown exception.
template <class T>
T run(Task<T> task) {
  // The lambdas below capture these locals by reference, which holds because io.run() blocks this
  // function until the coroutine has finished. The optional lets T be a type without a default
  // constructor.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // The wrapper stores the value itself, so the completion handler has only the exception to deal
  // with. An exception that is not kept here would be lost, and the test would go on to read an
  // empty result.
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Wraps a message as a call that carries no metadata and no extensions.
template <class M>
Request<M> request(M message) {
  return Request<M>{std::move(message), {}, {}};
}

// Wall-clock milliseconds since the epoch, the unit of refreshed_at. Tests take it before and
// after a call to bracket the time that the server reports.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// gtest builds a new fixture object for each test, so sessions, staged versions and cached entries
// do not carry over. TOLVANE_HOME belongs to the whole process, so two of these tests must not run
// at once in the same process.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // tmpl holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "tolvane-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup cannot fail a test that
    // has passed.
    std::error_code ec;
    fs::remove_all(home_, ec);
    ::unsetenv("TOLVANE_HOME");
  }

  // Built on demand so a test can prepare the home first.
  KubernetesServer& server() {
    // Later calls in a test reach this same instance, so what one call stores the next can read.
    // Replacing registry_ after the first call would not reach the server, as create() is not run
    // again.
    if (!server_) server_ = KubernetesServer::create(registry_, seals_, updates_, "user-1", std::nullopt);
    return *server_;
  }

  fs::path state_dir() const { return home_ / "kubernetes" / "state"; }

  // Places a regular file where a directory is needed, so that nothing can be created below it.
  static void block(const fs::path& where) {
    // Only the parent is created as a directory. Creating a directory at the path itself, or a
    // file below it, then fails whatever the user's rights, which a permission change would not
    // ensure when tests run as root.
    fs::create_directories(where.parent_path());
    std::ofstream(where) << "in the way";
  }

  // An absent version and version 0.0 are different requests: nullopt leaves client_version unset,
  // while a pair of zeros sets the submessage through mutable_client_version().
  pb::CreateSessionReply create_session(std::optional<std::pair<std::uint32_t, std::uint32_t>> version,
                                        std::string client_pub) {
    pb::CreateSessionRequest message;
    if (version) {
      message.mutable_client_version()->set_major(version->first);
      message.mutable_client_version()->set_minor(version->second);
    }
    message.set_client_pub(std::move(client_pub));
    auto result = run(server().create_session(request(std::move(message))));
    // EXPECT is used here and in the helpers below because gtest's ASSERT macros return without a
    // value and so fit only void functions.
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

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

  pb::AckReply cache_delete(std::string key) {
    pb::CacheDeleteRequest message;
    message.set_key(std::move(key));
    auto result = run(server().cache_delete(request(std::move(message))));
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }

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

  fs::path home_;
  std::shared_ptr<cluster::ClusterRegistry> registry_ = cluster::ClusterRegistry::load();
  // Tests look up keys here that the server registered, so both must work on the same registry. It
  // is declared before server_, which means it is destroyed after the fixture's hold on the server
  // is released.
  SealRegistry seals_;
  std::shared_ptr<selfupdate::UpdateState> updates_ = selfupdate::UpdateState::create();
  std::shared_ptr<KubernetesServer> server_;
};

// ---- CreateSession --------------------------------------------------------------------

std::string expected_user() {
  // Looks up the effective user, not the real one, and falls back to "unknown" when the account
  // has no entry, as can happen in a container with an arbitrary user id.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown";
}

// A client that sends no version counts as compatible, and its valid key is enough to get an
// engine key and an entry in the registry.
TEST_F(ServerTest, CreateSessionWithoutVersionAndValidKeyRegistersTheSession) {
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

  // The registry is keyed by the session id from the reply. Sealing with the public key from the
  // reply and opening with the stored secret then proves that the two halves form one pair, which
  // comparing strings could not show.
  std::optional<SessionKeys> keys = seals_.get(reply.session_id());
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

// Only the major number decides: 1.99 is accepted although the engine reports 1.3, while 0.0 and
// 2.0 are refused. The advice follows the direction of the gap, so the older side is the one told
// to update.
TEST_F(ServerTest, CreateSessionVersionDecidesCompatibility) {
  const std::string key = seal::generate_keypair().public_key;
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
    bool compatible;
    std::string mismatch;
  };
  const Case cases[] = {
      {std::pair{0u, 0u}, false,
       "engine speaks tolvane.kubernetes.v1, client speaks v0 \xe2\x80\x94 update your client"},
      {std::pair{2u, 0u}, false,
       "engine speaks tolvane.kubernetes.v1, client speaks v2 \xe2\x80\x94 update your engine"},
      {std::pair{1u, 99u}, true, ""},
      {std::pair{1u, 0u}, true, ""},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, since the expectations in the loop are shared by
    // all cases.
    SCOPED_TRACE(c.mismatch.empty() ? "compatible" : c.mismatch);
    const pb::CreateSessionReply reply = create_session(c.version, key);
    EXPECT_EQ(reply.compatible(), c.compatible);
    EXPECT_EQ(reply.mismatch_reason(), c.mismatch);
    // An incompatible client's key is ignored.
    EXPECT_EQ(reply.engine_pub().empty(), !c.compatible);
    EXPECT_EQ(seals_.get(reply.session_id()).has_value(), c.compatible);
    EXPECT_EQ(reply.session_id().size(), 40u);
  }
}

// A bad key does not fail the call. The client still gets a compatible session with an id, but no
// engine key, and nothing is registered for it.
TEST_F(ServerTest, CreateSessionWithUnusableKeyStaysUnsealed) {
  // Bytes of 0xff encode to '/' in the standard alphabet and to '_' in the URL-safe one, so this
  // key tells the two alphabets apart. 32 bytes leave two over after ten groups of three, which
  // gives 44 characters ending in one '='.
  const std::string all_ones(32, '\xff');
  const std::string standard = util::base64_encode(all_ones);  // "//...//8=": has '/' and padding
  ASSERT_EQ(standard.back(), '=');
  std::string unpadded = standard.substr(0, standard.size() - 1);
  // The cases with 31 and 33 bytes also encode to 44 characters, because each needs eleven groups
  // of four. Checking the length of the text would let them through; the decoded length has to be
  // checked.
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
  // An id is "ses_" plus a 36-character UUID, hence 40. In the UUID, index 8 is the first hyphen
  // and index 14 is the version digit, which is 4 for a random UUID.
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

  // The server already exists at this point, so the new version shows up only if the shared
  // UpdateState is read on each call. engine_build stays at 0.0.4 because staging does not change
  // the running build.
  updates_->set_staged("0.0.5");
  reply = create_session(std::nullopt, "");
  EXPECT_TRUE(reply.update_staged());
  EXPECT_EQ(reply.staged_version(), "0.0.5");
  EXPECT_EQ(reply.engine_build(), "0.0.4");
}

TEST_F(ServerTest, CreateSessionReportsCurrentContext) {
  // Has to come before create_session, which builds the server from whatever registry_ points to.
  registry_ = std::make_shared<cluster::ClusterRegistry>("prod");
  EXPECT_EQ(create_session(std::nullopt, "").current_context(), "prod");
}

TEST_F(ServerTest, ConcurrentSessionsAreAllRegistered) {
  const std::string key = seal::generate_keypair().public_key;
  // server() creates the instance without a lock, so the coroutines use server_ directly and must
  // find it already set.
  server();  // built before the threads start
  asio::thread_pool pool(4);
  std::mutex mu;
  std::vector<std::string> ids;
  constexpr int kCalls = 64;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> Task<void> {
          pb::CreateSessionRequest message;
          message.set_client_pub(key);
          auto reply = co_await server_->create_session(request(std::move(message)));
          // Taken after the co_await, so the lock covers only the push and is not held while the
          // coroutine is suspended.
          std::lock_guard lock(mu);
          ids.push_back(reply->session_id());
        },
        asio::detached);
  }
  // Waits for all the coroutines, after which ids can be read without the mutex.
  pool.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  // A set drops duplicates, so equal sizes mean that 64 calls gave 64 different ids.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const std::string& id : ids) EXPECT_TRUE(seals_.get(id).has_value()) << id;
}

// ---- GetUpdateStatus ------------------------------------------------------------------

TEST_F(ServerTest, GetUpdateStatusBeforeAndAfterStaging) {
  pb::GetUpdateStatusReply reply = get_update_status();
  EXPECT_EQ(reply.current_version(), "0.0.4");
  EXPECT_EQ(reply.staged_version(), "");
  EXPECT_FALSE(reply.update_staged());

  // Staging moves only the staged fields; current_version keeps naming the running build.
  updates_->set_staged("0.0.5");
  reply = get_update_status();
  EXPECT_EQ(reply.current_version(), "0.0.4");
  EXPECT_EQ(reply.staged_version(), "0.0.5");
  EXPECT_TRUE(reply.update_staged());
}

// ---- Client state ---------------------------------------------------------------------

TEST_F(ServerTest, ClientStateSetThenGet) {
  EXPECT_TRUE(set_client_state("theme", "dark").ok());
  pb::GetClientStateReply reply = get_client_state("theme");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "dark");

  // A missing key is an ordinary reply with found unset and an empty value. Callers have to look
  // at found, since an empty string can also be a stored value.
  reply = get_client_state("other");
  EXPECT_FALSE(reply.found());
  EXPECT_EQ(reply.value(), "");

  // The empty key is a key like any other.
  EXPECT_TRUE(set_client_state("", "").ok());
  EXPECT_TRUE(get_client_state("").found());
}

TEST_F(ServerTest, ClientStateIsLoadedFromTheStateFile) {
  fs::create_directories(state_dir());
  // Written before the first helper call, so the file is already on disk when the server is built.
  std::ofstream(state_dir() / "client-state.json") << R"({"layout": "wide"})";
  const pb::GetClientStateReply reply = get_client_state("layout");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "wide");
}

// ok is false because the change could not be saved, yet the value is kept in memory and served. A
// client must not read a false ok as "value unchanged".
TEST_F(ServerTest, ClientStateUnsavedChangeIsReportedButServed) {
  block(state_dir());
  EXPECT_FALSE(set_client_state("theme", "dark").ok());
  const pb::GetClientStateReply reply = get_client_state("theme");
  EXPECT_TRUE(reply.found());
  EXPECT_EQ(reply.value(), "dark");
}

// ---- Cache ----------------------------------------------------------------------------

TEST_F(ServerTest, CacheSetThenGetGivesTheSameTime) {
  const std::int64_t before = now_ms();
  const pb::CacheSetReply set = cache_set("pods", "[1,2]");
  EXPECT_TRUE(set.ok());
  EXPECT_GE(set.refreshed_at(), before);
  EXPECT_LE(set.refreshed_at(), now_ms());

  // The lookup pads the key with spaces to show that the cache trims keys; client state, in
  // contrast, takes them as they are. The time must equal the one from the set reply exactly, so
  // that a client can compare the two.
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

// Unlike client state, the cache has no copy in memory to fall back on: when nothing reaches the
// disk, the following get finds nothing.
TEST_F(ServerTest, CacheSetThatStoresNothingAnswersNotOk) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"blank key", " \t ", [] {}},
      {"cache dir blocked", "pods", [this] { block(state_dir() / "cache"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on the server that the first case may already have built, so the block must take effect
    // at the time of the write. The blank key comes first and leaves the cache path free for the
    // blocking file.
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

// Deleting a key that is not there gives ok false with an empty error, so ok tells whether an
// entry was removed and does not by itself signal a failure.
TEST_F(ServerTest, CacheDelete) {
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

// ---- Methods not built yet ------------------------------------------------------------

TEST_F(ServerTest, MethodsWithoutBodyAnswerUnimplemented) {
  // The call itself completes normally and carries the status as its error, so run() returns it
  // and does not throw. The message names the method in its wire spelling, ListPods, not
  // list_pods.
  auto unary = run(server().list_pods(request(pb::ListPodsRequest())));
  ASSERT_FALSE(unary.ok());
  EXPECT_EQ(unary.error().code, StatusCode::unimplemented);
  EXPECT_EQ(unary.error().message, "ListPods is not available yet");

  // A streaming method answers with a status, never with a stream.
  auto streaming = run(server().watch_events(request(pb::EventsRequest())));
  ASSERT_FALSE(streaming.ok());
  EXPECT_EQ(streaming.error().code, StatusCode::unimplemented);
  EXPECT_EQ(streaming.error().message, "WatchEvents is not available yet");
}

// Plain TEST, as these functions need neither a home nor a server. context_status keeps the text
// of the error it is given and adds only the code.
TEST(ServerStatuses, SharedStatusesCarryTheirCodes) {
  const Status read_only = read_only_status();
  EXPECT_EQ(read_only.code, StatusCode::permission_denied);
  EXPECT_EQ(read_only.message, "cluster is read-only");

  const Status context = context_status(error("no current context set"));
  EXPECT_EQ(context.code, StatusCode::failed_precondition);
  EXPECT_EQ(context.message, "no current context set");
}

}  // namespace
}  // namespace tolvane::grpc
