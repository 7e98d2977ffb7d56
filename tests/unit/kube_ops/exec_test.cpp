// Exec sessions against the Kubernetes API double: the argument list, the exit code of a
// Status, the terminal bounds, and live sessions that write, resize, close and get cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kube_double.h"
#include "kube_ops/exec.h"
#include "support.h"

namespace tolvane::kube_ops::pods {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two protocols differ in how a session can be ended: v5 can close the input stream alone,
// while on v4 only the whole connection can be closed. The closing tests below expect a different
// record from the double for each.
constexpr const char* kV5 = "v5.channel.k8s.io";
constexpr const char* kV4 = "v4.channel.k8s.io";

TEST(ShellCommand, RunsAShellAloneOrTheCommandUnchanged) {
  using Argv = std::vector<std::string>;
  // A command of nothing but spaces and tabs counts as none and gives a plain shell. Any other
  // text goes to sh -c untrimmed, so the outer blanks and the double space inside the quotes
  // survive.
  const std::pair<std::string, Argv> cases[] = {
      {"", {"/bin/sh"}},
      {"   \t ", {"/bin/sh"}},
      {"ls -la", {"/bin/sh", "-c", "ls -la"}},
      {"  echo 'a  b'  ", {"/bin/sh", "-c", "  echo 'a  b'  "}},
  };
  for (const auto& [command, argv] : cases) EXPECT_EQ(shell_command(command), argv) << "'" << command << "'";
}

TEST(StatusExitCode, ReadsSuccessAndTheFirstExitCodeCause) {
  // The message is pasted in as raw JSON, so the caller supplies the quotes: R"("2")" makes a JSON
  // string and a plain 3 makes a number, which is how the case that is not a string is built.
  const auto cause = [](const char* message) {
    return std::string(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":)") + message +
           "}]}}";
  };
  // A failure without a usable code falls back to 1. The message has to be a whole 32-bit number:
  // 2147483647 is kept and 2147483648 becomes 1. One leading plus is accepted, but not a plus
  // alone, a plus before a minus, or a leading space. Causes with another reason are skipped, so
  // the mixed list gives 5, and the later 6 is not looked at. The word Success is matched with its
  // capital letter.
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {R"({"status":"Success"})", 0},
      {cause(R"("2")"), 2},
      {cause(R"("+7")"), 7},
      {cause(R"("-1")"), -1},
      {cause(R"("0")"), 0},
      {cause(R"("2147483647")"), 2147483647},
      {cause(R"("-2147483648")"), -2147483648},
      {cause(R"("2147483648")"), 1},
      {cause(R"("-2147483649")"), 1},
      {cause(R"("seven")"), 1},
      {cause(R"("")"), 1},
      {cause(R"("+")"), 1},
      {cause(R"("+-3")"), 1},
      {cause(R"(" 3")"), 1},
      {cause("3"), 1},  // not a string
      {R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode"}]}})", 1},
      {R"({"status":"Failure","details":{"causes":[{"reason":"Other","message":"4"},)"
       R"({"reason":"ExitCode","message":"5"},{"reason":"ExitCode","message":"6"}]}})",
       5},
      {R"({"status":"Failure","message":"killed"})", 1},
      {R"({"status":"Failure","details":{}})", 1},
      {R"({"status":"Failure","details":{"causes":[]}})", 1},
      {R"({"status":"success"})", 1},
  };
  for (const auto& [text, code] : cases) {
    const json::value status = json::parse(text);
    EXPECT_EQ(status_exit_code(&status), code) << text;
  }
  // No Status at all gives no code, which callers can tell apart from the fallback 1 of a Status
  // that names none.
  EXPECT_EQ(status_exit_code(nullptr), std::nullopt);
}

TEST(StatusReader, GathersPiecesUntilTheyReadAndKeepsNoEndlessText) {
  StatusReader pieces;
  // The cuts fall between JSON tokens, and each piece is incomplete without the ones before it, so
  // a result can only come from the joined text.
  EXPECT_EQ(pieces.add(R"({"status":)"), std::nullopt);
  EXPECT_EQ(pieces.add(R"("Failure","details":{"causes":[{"reason":"ExitCode",)"), std::nullopt);
  const auto status = pieces.add(R"("message":"4"}]}})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status_exit_code(&*status), 4);

  // A channel that never sends a Status: what it sends is not kept past the limit, and text
  // that reads as JSON after that is not taken for one.
  StatusReader endless;
  // Opening brackets alone are a valid start of JSON that never completes, so the reader cannot
  // drop them as malformed and only the size limit can stop it.
  const std::string junk(16 * 1024, '[');
  // The loop runs while the amount already sent is at most kMaxText, so its last pass takes the
  // total past the limit.
  for (std::size_t sent = 0; sent <= StatusReader::kMaxText; sent += junk.size()) {
    EXPECT_EQ(endless.add(junk), std::nullopt);
  }
  EXPECT_EQ(endless.add(R"({"status":"Success"})"), std::nullopt);
}

// A Status in one-byte pieces is parsed once, not again with every piece.
TEST(StatusReader, AStatusInTinyPiecesCostsItsBytes) {
  // The long message makes repeated parsing expensive: at roughly 61,500 bytes, starting over with
  // every byte would read about 1.9 billion bytes in all.
  const std::string text = R"({"status":"Failure","message":")" + std::string(60 * 1024, 'x') +
                           R"(","details":{"causes":[{"reason":"ExitCode","message":"4"}]}})";
  // If the limit were ever lowered below this text, the reader would give up on it and the loop
  // would fail for an unrelated reason, so the precondition is checked first.
  ASSERT_LE(text.size(), StatusReader::kMaxText);
  // std::clock measures processor time of this process, so a busy machine that makes the test wait
  // does not push it over the bound.
  const std::clock_t start = std::clock();
  StatusReader reader;
  std::optional<json::value> status;
  for (std::size_t i = 0; i < text.size(); ++i) {
    status = reader.add(std::string_view(text).substr(i, 1));
    // The value must appear with the last byte and not before. This also guarantees that status
    // holds something when it is dereferenced after the loop.
    ASSERT_EQ(status.has_value(), i + 1 == text.size()) << i;
  }
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_EQ(status_exit_code(&*status), 4);
  EXPECT_LT(seconds, 1.0) << "hundredths of a second when each byte is parsed once";
}

TEST(TerminalDimension, KeepsSizesBetweenOneAnd2000) {
  // Sizes are clamped and not cut to 16 bits: 65536 would otherwise turn into 0 and 70000 into
  // 4464. Zero is raised to 1.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0, 1}, {1, 1}, {40, 40}, {120, 120}, {2000, 2000}, {2001, 2000}, {65536, 2000}, {70000, 2000},
      {0xFFFFFFFFu, 2000},
  };
  for (const auto& [count, dimension] : cases) EXPECT_EQ(terminal_dimension(count), dimension) << count;
}

// ---- Live sessions ----

std::string output_of(const std::vector<ExecItem>& items) {
  std::string out;
  for (const ExecItem& item : items) {
    if (const auto* o = std::get_if<ExecOutput>(&item)) out += o->data;
  }
  return out;
}

// Every item until the stream ends.
Task<std::vector<ExecItem>> read_to_end(ExecItems& items) {
  std::vector<ExecItem> all;
  while (std::optional<ExecItem> item = co_await items.next()) all.push_back(std::move(*item));
  co_return all;
}

// Output until it holds `needle` (or the stream ends).
Task<std::string> read_until(ExecItems& items, std::string needle) {
  std::string out;
  // The search covers everything gathered so far, so a needle split over two items is still found.
  // Text that came after it in the same item is returned too and will not be seen by a later read.
  while (out.find(needle) == std::string::npos) {
    std::optional<ExecItem> item = co_await items.next();
    if (!item) break;
    if (const auto* o = std::get_if<ExecOutput>(&*item)) out += o->data;
    // An exit item ends the search as well. It has been consumed by then, so a following
    // read_to_end would no longer return it.
    if (std::holds_alternative<ExecExit>(*item)) break;
  }
  co_return out;
}

// The id from the first item, which must be the started one.
Task<std::string> started_id(ExecItems& items) {
  std::optional<ExecItem> first = co_await items.next();
  if (!first || !std::holds_alternative<ExecStarted>(*first)) co_return std::string();
  co_return std::get<ExecStarted>(*first).exec_id;
}

// One API double serves the whole suite, so its exec records pile up across tests and the helpers
// look at the latest one. Settings made through control outlast a test unless they are reset.
class ExecSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new test::KubeDouble(); }
  static void TearDownTestSuite() { delete api_; }
  // Runs after each test, so that a protocol chosen with only_protocol does not carry over into
  // the next one.
  void TearDown() override { api_->control("POST", "exec-protocols", json::object{}); }

  // The registry is passed by value, yet the tests find the new session through their own object
  // afterwards, so copies have to share one set of sessions.
  static Task<Result<ExecItems>> start(ExecRegistry registry, std::string command, std::uint32_t cols = 80,
                                       std::uint32_t rows = 24, std::string pod = "hello") {
    return start_exec(api_->client(), std::move(registry), "default", std::move(pod), "", std::move(command), cols,
                      rows);
  }

  static void only_protocol(const char* protocol) {
    api_->control("POST", "exec-protocols", json::object{{"protocols", json::array{protocol}}});
  }

  // The double's record of its latest exec session, once `done` says it has ended.
  template <class Done>
  static json::object last_exec_once(Done done) {
    json::object last;
    // Polls up to 100 times with 50 ms between, about five seconds. The double may note the end of
    // a session slightly after the client has seen it.
    for (int i = 0; i < 100; ++i) {
      last = api_->control("GET", "exec").at("items").as_array().back().as_object();
      if (done(last)) break;
      std::this_thread::sleep_for(50ms);
    }
    // When time runs out the latest record is returned although done never held, so callers that
    // wait for a flag check it again.
    return last;
  }

  static test::KubeDouble* api_;
};

test::KubeDouble* ExecSessions::api_ = nullptr;

TEST_F(ExecSessions, AnInteractiveShellTakesKeystrokesAndResizesAndEndsWithItsExitCode) {
  ExecRegistry registry;
  std::string id;
  std::vector<ExecItem> rest;
  std::string first_size, second_size;
  test::run_pooled(
      [&]() -> Task<int> {
        // Columns come first here, 120 by 40, while stty size prints rows first, hence the
        // expected text 40 120.
        Result<ExecItems> started = co_await start(registry, "", 120, 40);
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started) co_return 0;
        ExecItems items = std::move(started).value();
        id = co_await started_id(items);
        // Holding the shared pointer keeps the session object usable after the registry has
        // forgotten it, which the late write below depends on.
        std::shared_ptr<ExecSession> session = registry.get(id);
        EXPECT_TRUE(session);
        if (!session) co_return 0;
        // A terminal's Enter key sends a carriage return, so the typed lines end in \r and not in
        // \n.
        EXPECT_TRUE((co_await session->write("stty size\r")).ok());
        first_size = co_await read_until(items, "40 120");
        EXPECT_TRUE((co_await session->resize(100, 30)).ok());
        EXPECT_TRUE((co_await session->write("stty size\r")).ok());
        second_size = co_await read_until(items, "30 100");
        EXPECT_TRUE((co_await session->write("exit 3\r")).ok());
        rest = co_await read_to_end(items);
        // Checked only after the stream has been read to its end: by then the session has taken
        // its own id out of the registry, with no call to remove.
        EXPECT_EQ(registry.get(id), nullptr);
        // The process is gone: input fails instead of vanishing.
        EXPECT_FALSE((co_await session->write("late\r")).ok());
        co_return 0;
      }(),
      30s);
  EXPECT_THAT(id, StartsWith("exec_"));
  // Five characters for the exec_ prefix and 36 for the rest.
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_THAT(first_size, HasSubstr("40 120"));
  EXPECT_THAT(second_size, HasSubstr("30 100"));
  ASSERT_FALSE(rest.empty());
  const auto* exit = std::get_if<ExecExit>(&rest.back());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, "error");
  EXPECT_EQ(exit->code, 3);

  // The predicate accepts the first record it gets: the session is over and its resizes are
  // already recorded, so there is nothing to wait for.
  const json::object last = last_exec_once([](const json::object&) { return true; });
  EXPECT_EQ(last.at("command"), (json::array{"/bin/sh"}));
  EXPECT_TRUE(last.at("tty").as_bool());
  // The starting size shows up as the first resize, so it is sent over the same channel as later
  // changes.
  EXPECT_EQ(last.at("resizes"), (json::array{json::object{{"width", 120}, {"height", 40}},
                                             json::object{{"width", 100}, {"height", 30}}}));
}

TEST_F(ExecSessions, ACommandEndsWithTheCodeOfItsStatus) {
  // Teaches the double a command that prints nothing and exits with 0, for the last case below.
  api_->control("POST", "exec", json::object{{"command", "quiet"}, {"exitCode", 0}});
  struct Case {
    std::string command;
    std::string status;
    std::optional<std::int32_t> code;
    std::string output;
  };
  // Output ends in \r\n because the sessions have a terminal, which turns each newline into that
  // pair. 127 is the shell's usual code for a command it cannot find.
  const Case cases[] = {
      {"echo hi; exit 0", "success", 0, "hi\r\n"},
      {"exit 7", "error", 7, ""},
      {"no-such-tool", "error", 127, "sh: 1: no-such-tool: not found\r\n"},
      {"quiet", "success", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ExecRegistry registry;
    std::vector<ExecItem> items;
    test::run_pooled(
        [&]() -> Task<int> {
          Result<ExecItems> started = co_await start(registry, c.command);
          EXPECT_TRUE(started.ok());
          if (started) items = co_await read_to_end(*started);
          co_return 0;
        }(),
        30s);
    ASSERT_GE(items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ExecStarted>(items.front()));
    EXPECT_EQ(output_of(items), c.output);
    const auto* exit = std::get_if<ExecExit>(&items.back());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->code, c.code);
    // A silent command must not produce an empty output item between started and exit.
    if (c.output.empty()) {
      EXPECT_EQ(items.size(), 2u);  // started, then exit at once
    }
  }
}

TEST_F(ExecSessions, BigOutputArrivesWholeInItemsOfAtMost16KiB) {
  std::string big;
  // Counting numbers make each stretch of the text different, so a lost, repeated or swapped chunk
  // changes the joined result. The loop stops at the first length of 100000 or more.
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
  api_->control("POST", "exec", json::object{{"command", "big"}, {"stdout", big}});
  std::vector<ExecItem> items;
  test::run_pooled(
      [&]() -> Task<int> {
        ExecRegistry registry;
        Result<ExecItems> started = co_await start(registry, "big");
        if (started) items = co_await read_to_end(*started);
        co_return 0;
      }(),
      30s);
  EXPECT_EQ(output_of(items), big);
  std::size_t outputs = 0;
  for (const ExecItem& item : items) {
    if (const auto* o = std::get_if<ExecOutput>(&item)) {
      ++outputs;
      EXPECT_GE(o->data.size(), 1u);
      EXPECT_LE(o->data.size(), kExecOutputChunk);
    }
  }
  // With 16384 bytes at most in an item, 100000 bytes need at least seven items; the integer
  // division asks for six, so this bound follows from the two checks above.
  EXPECT_GE(outputs, big.size() / kExecOutputChunk);
}

// Closing tells the pod side: on v5 the shell's input ends (and the shell with it); a process
// that ignores its input, or a v4 session, has its connection closed. Either way the stream
// ends with its exit item and the id is gone.
TEST_F(ExecSessions, ClosingEndsTheSessionOnThePodSide) {
  struct Case {
    const char* protocol;
    std::string command;
    std::optional<std::int32_t> code;
    const char* ended_by;  // what the double's record shows
  };
  // Only the v5 shell leaves by itself when its input ends, and so it alone reports a code, 0. In
  // the two other cases the connection is closed before a Status arrives, which leaves the code
  // empty.
  const Case cases[] = {
      {kV5, "", 0, "stdinClosed"},
      {kV5, "sleep 60", std::nullopt, "closedByClient"},
      {kV4, "", std::nullopt, "closedByClient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " '" + c.command + "'");
    // Set before the start, because the protocol is agreed on while the connection is being
    // opened.
    only_protocol(c.protocol);
    ExecRegistry registry;
    std::string id;
    std::vector<ExecItem> rest;
    test::run_pooled(
        [&]() -> Task<int> {
          Result<ExecItems> started = co_await start(registry, c.command);
          EXPECT_TRUE(started.ok());
          if (!started) co_return 0;
          id = co_await started_id(*started);
          // Removing hands back the session and takes its id out in one step, so no other lookup
          // can reach it while it is being closed.
          std::shared_ptr<ExecSession> session = registry.remove(id);
          EXPECT_TRUE(session);
          if (session) session->close();
          rest = co_await read_to_end(*started);
          co_return 0;
        }(),
        30s);
    EXPECT_EQ(registry.get(id), nullptr);
    ASSERT_FALSE(rest.empty());
    const auto* exit = std::get_if<ExecExit>(&rest.back());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
    // An end that the caller asked for counts as success even where no exit code is known.
    EXPECT_EQ(exit->status, "success");
    const json::object last =
        last_exec_once([&](const json::object& s) { return s.at(c.ended_by).as_bool(); });
    EXPECT_EQ(last.at("protocol").as_string(), c.protocol);
    EXPECT_TRUE(last.at(c.ended_by).as_bool());
  }
}

// The caller going away (its items dropped) ends the session as a close does.
TEST_F(ExecSessions, DroppingTheItemsEndsTheSession) {
  for (const char* protocol : {kV5, kV4}) {
    SCOPED_TRACE(protocol);
    only_protocol(protocol);
    ExecRegistry registry;
    std::string id;
    bool registered = false;
    test::run_pooled(
        [&]() -> Task<int> {
          Result<ExecItems> started = co_await start(registry, "");
          EXPECT_TRUE(started.ok());
          if (!started) co_return 0;
          {
            // The inner block bounds the life of the items: leaving it destroys them, and that is
            // the only thing here that ends the session.
            ExecItems items = std::move(started).value();
            id = co_await started_id(items);
            registered = registry.get(id) != nullptr;
          }
          // Nothing is awaited between the drop and this lookup, so the id has to be gone as soon
          // as the items are.
          EXPECT_EQ(registry.get(id), nullptr);
          co_return 0;
        }(),
        30s);  // every task of the session has ended by now
    EXPECT_TRUE(registered);
    // Turning one side into a std::string compares the characters; comparing two char pointers
    // would compare addresses.
    const char* ended_by = protocol == std::string(kV5) ? "stdinClosed" : "closedByClient";
    EXPECT_TRUE(last_exec_once([&](const json::object& s) { return s.at(ended_by).as_bool(); })
                    .at(ended_by)
                    .as_bool());
  }
}

TEST_F(ExecSessions, ARefusedExecIsAFailureNamingThePod) {
  ExecRegistry registry;
  // The refusal comes back in the Result of the start, before there is a stream, so no started or
  // exit item has to be read to learn of it.
  const Result<ExecItems> missing = test::run_pooled(start(registry, "", 80, 24, "nope"), 30s);
  ASSERT_FALSE(missing.ok());
  // The message is the pod name as context, followed by the API's own text.
  EXPECT_EQ(missing.error().message, "exec into nope: pods \"nope\" not found");
}

}  // namespace
}  // namespace tolvane::kube_ops::pods
