// Who is at the other end of a loopback connection: the owner of a socket from the kernel's
// tables and from one exact query, and the verdict kept once per connection.
#include "front/peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvane::front {
namespace {

using asio::ip::make_address;
using peer::DiagAnswer;
using peer::Endpoint;
using namespace std::chrono_literals;

// Rows as a little-endian kernel prints them.
const char* const PROC_NET_TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:C35A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1 0 100 "
    "0 0 10 0\n"
    "   1: 0100007F:C5B2 0100007F:C35A 01 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 20 4 "
    "30 10 -1\n"
    "   2: 0100007F:C35A 0100007F:C5B2 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0 20 4 "
    "30 10 -1\n"
    "   3: 0100007F:C5B3 0100007F:C35A 01 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 20 4 "
    "30 10 -1\n"
    "   4: 0100007F:C5B3 0100007F:C35A 06 00000000:00000000 00:00000000 00000000  1001        0 0 3 0\n"
    "   5: garbage row\n"
    "   6: 0100007F:C5B4 0100007F:C35A 01 00000000:00000000 00:00000000 00000000  notanumber 0 104\n";

const char* const PROC_NET_TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:A1B2 00000000000000000000000001000000:C35A 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 200 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:A1B3 0000000000000000FFFF00000100007F:C35A 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 201 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, ParsesKernelRows) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture rows are little-endian";
  const Endpoint server(make_address("127.0.0.1"), 0xC35A);
  struct Case {
    const char* name;
    const char* text;
    Endpoint local;
    Endpoint remote;
    // Empty when the table gives no single readable owner, whether no row matches, the uid is not
    // a number or two matching rows differ.
    std::optional<unsigned> owner;
  };
  const std::vector<Case> cases = {
      {"client socket", PROC_NET_TCP, {make_address("127.0.0.1"), 0xC5B2}, server, 1000u},
      {"server side of it", PROC_NET_TCP, server, {make_address("127.0.0.1"), 0xC5B2}, 0u},
      {"matching rows disagree", PROC_NET_TCP, {make_address("127.0.0.1"), 0xC5B3}, server, std::nullopt},
      {"unreadable uid", PROC_NET_TCP, {make_address("127.0.0.1"), 0xC5B4}, server, std::nullopt},
      {"no such connection", PROC_NET_TCP, {make_address("127.0.0.1"), 0xC5B9}, server, std::nullopt},
      {"other address", PROC_NET_TCP, {make_address("127.0.0.2"), 0xC5B2}, server, std::nullopt},
      {"IPv6 loopback", PROC_NET_TCP6, {make_address("::1"), 0xA1B2}, {make_address("::1"), 0xC35A}, 1001u},
      {"IPv4 endpoints, mapped row", PROC_NET_TCP6, {make_address("127.0.0.1"), 0xA1B3}, server, 1002u},
      {"IPv6 endpoint, IPv4 row", PROC_NET_TCP, {make_address("::ffff:127.0.0.1"), 0xC5B2}, server, 1000u},
      {"IPv4 endpoint, IPv6 row", PROC_NET_TCP6, {make_address("127.0.0.1"), 0xA1B2}, server, std::nullopt},
      {"empty text", "", {make_address("127.0.0.1"), 0xC5B2}, server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer::socket_owner_in(c.text, c.local, c.remote), c.owner);
  }
}

// A loopback connection: the accepted socket's view of it.
struct Connection {
  // The listener and both sockets stay open as long as the struct lives, so the kernel still lists
  // the connection while a test asks about it.
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket accepted;
  // The client's address as the accepted socket sees it, which may be of another family than the
  // client's own socket.
  Endpoint peer;
  Endpoint local;

  // Listening on `listen_at`, connected from a socket of `client_protocol`.
  Connection(asio::io_context& io, const char* listen_at, asio::ip::tcp client_protocol)
      : acceptor(io), client(io), accepted(io) {
    // Port 0 lets the kernel pick a free port, which is read back below for the client to connect
    // to.
    const Endpoint at(make_address(listen_at), 0);
    acceptor.open(at.protocol());
    // This must come before bind. An IPv6 socket limited to IPv6 could not take the mapped address
    // that IPv4 clients reach.
    if (at.protocol() == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(at);
    acceptor.listen();
    client.open(client_protocol);
    // A client limited to IPv6 could not connect to the mapped form of an IPv4 listener.
    if (client_protocol == asio::ip::tcp::v6()) client.set_option(asio::ip::v6_only(false));
    Endpoint target = acceptor.local_endpoint();
    // An IPv6 client reaches an IPv4 listener at the mapped form of its address, and the
    // reverse.
    if (client_protocol == asio::ip::tcp::v6() && target.address().is_v4()) {
      target.address(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()));
    } else if (client_protocol == asio::ip::tcp::v4() && target.address().is_v6()) {
      target.address(asio::ip::make_address_v4(asio::ip::v4_mapped, target.address().to_v6()));
    }
    // A blocking connect before the accept does not deadlock on one thread: the kernel completes
    // the connection into the listen queue, and accept then picks it up.
    client.connect(target);
    accepted = acceptor.accept();
    peer = accepted.remote_endpoint();
    local = accepted.local_endpoint();
  }
};

TEST(SocketOwner, OneQueryFindsTheOwnerOfEitherEndOfALoopbackConnection) {
  // Both ends are opened by this process, so its effective user is the expected owner whichever
  // end is asked about.
  const auto own = static_cast<unsigned>(::geteuid());
  struct Case {
    const char* name;
    const char* listen_at;
    asio::ip::tcp client;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", asio::ip::tcp::v4()},
      {"IPv4 client, IPv6 listener: mapped endpoints, IPv4 socket", "::ffff:127.0.0.1", asio::ip::tcp::v4()},
      {"IPv6 client, IPv4 listener: IPv4 endpoints, mapped socket", "127.0.0.1", asio::ip::tcp::v6()},
      {"IPv6", "::1", asio::ip::tcp::v6()},  // last: skipped where there is no IPv6 loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Optional so that the constructor can throw inside the try block while the connection itself
    // outlives it.
    std::optional<Connection> connection;
    try {
      connection.emplace(io, c.listen_at, c.client);
    } catch (const boost::system::system_error& e) {
      // GTEST_SKIP returns from the whole test, so cases listed after this one would not run. A
      // failure to connect in the other cases is thrown on and fails the test.
      if (std::string(c.listen_at) == "::1") GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
      throw;
    }
    const Endpoint& peer = connection->peer;
    const Endpoint& local = connection->local;
    // The first endpoint is the asked socket's own and the second its remote: this order finds the
    // client's socket, the reverse order the accepted one.
    EXPECT_EQ(peer::socket_owner_by_diag(peer, local), (DiagAnswer{DiagAnswer::Found::owner, own}));
    EXPECT_EQ(peer::socket_owner_by_diag(local, peer), (DiagAnswer{DiagAnswer::Found::owner, own}));
    // The tables say the same.
    EXPECT_EQ(peer::socket_owner_in_tables(peer, local), own);
    EXPECT_EQ(peer::socket_owner(peer, local), own);
    EXPECT_TRUE(peer::is_own_user(peer, local));

    // No socket has these endpoints: not the listener on the port, not the other end.
    const Endpoint nobody(peer.address(), static_cast<unsigned short>(peer.port() ^ 1));
    // Flipping the lowest bit of the port (50000 becomes 50001, 50001 becomes 50000) gives a
    // different port without overflow. The listener is still open on the local port, so a query
    // that fell back to it would report an owner here.
    EXPECT_EQ(peer::socket_owner_by_diag(nobody, local).found, DiagAnswer::Found::no_socket);
    EXPECT_EQ(peer::socket_owner_by_diag(local, nobody).found, DiagAnswer::Found::no_socket);
    EXPECT_EQ(peer::socket_owner(nobody, local), std::nullopt);
    // An owner that cannot be found counts as not our own.
    EXPECT_FALSE(peer::is_own_user(nobody, local));
  }
}

TEST(SocketOwner, APeerOffTheLoopbackAddressIsNeverOurOwn) {
  asio::io_context io;
  Connection connection(io, "127.0.0.1", asio::ip::tcp::v4());
  // The port and the local end belong to a real connection of ours. Only the address is foreign,
  // and that alone must give a no.
  EXPECT_FALSE(peer::is_own_user(Endpoint(make_address("192.0.2.1"), connection.peer.port()), connection.local));
}

// ---- Verdict ---------------------------------------------------------------------------------

// A check that holds until released and counts its runs.
struct HeldCheck {
  // Atomic because the check may run on another thread than the one that reads the count.
  std::atomic<int> runs{0};
  std::promise<void> release;
  // Shared, so that a wrongly repeated check would also wait and be counted. It is initialized
  // from the promise above, which must therefore stay declared first.
  std::shared_future<void> released = release.get_future().share();
  bool answer = true;

  // Each call makes a new Check object, so a single run cannot come from requests passing the same
  // pointer. The check holds a pointer to this struct, which must outlive every run.
  std::shared_ptr<const peer::Check> check() {
    return std::make_shared<const peer::Check>([this](const Endpoint&, const Endpoint&) {
      ++runs;
      released.wait();
      return answer;
    });
  }
};

// An io_context run by four threads, as the engine's workers run.
struct Workers {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued, as is the case before the first request.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;

  Workers() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Dropping the guard lets run() return once the outstanding work is done, and the threads must
  // be joined before the io_context goes. A request still waiting for its check would keep the
  // join waiting too.
  ~Workers() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
  // The verdict asked on a strand of its own, as a request of the connection asks it.
  std::future<bool> ask(peer::Verdict& verdict, std::shared_ptr<const peer::Check> check) {
    // A strand per request lets several run at the same time on the four threads. The endpoints
    // are left empty because the checks in these tests ignore them. The verdict is used by
    // reference and must outlive the request.
    return asio::co_spawn(asio::make_strand(io), verdict.get(std::move(check), {}, {}), asio::use_future);
  }
};

TEST(PeerVerdict, RequestsOfAConnectionAskingAtOnceShareOneCheck) {
  // A no must be shared and remembered just as a yes is.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    HeldCheck held;
    held.answer = answer;
    peer::Verdict verdict;
    // Declared last and so destroyed first: its threads are joined while the check and the verdict
    // they use still exist.
    Workers workers;
    std::vector<std::future<bool>> asked;
    // No request can have its answer before the release below, so all fifty depend on a check that
    // has not finished.
    for (int i = 0; i < 50; ++i) asked.push_back(workers.ask(verdict, held.check()));
    held.release.set_value();
    for (auto& f : asked) EXPECT_EQ(f.get(), answer);
    // Later requests find the verdict.
    EXPECT_EQ(workers.ask(verdict, held.check()).get(), answer);
    // One run covers the fifty requests and the later one, though each brought a check of its own.
    EXPECT_EQ(held.runs.load(), 1);
  }
}

TEST(PeerVerdict, ARequestThatGoesDoesNotStopOrRepeatTheCheck) {
  HeldCheck held;
  peer::Verdict verdict;
  Workers workers;
  // The first asker starts the check and gives up waiting for it.
  auto gave_up = asio::co_spawn(
      asio::make_strand(workers.io),
      [&]() -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The operator ends with whichever side finishes first and cancels the other. The check is
        // held, so the timer wins after 20 ms and the wait for the verdict is cancelled; index 1
        // means the timer.
        auto first = co_await (verdict.get(held.check(), {}, {}) || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
      },
      asio::use_future);
  EXPECT_TRUE(gave_up.get());
  // Asked while the abandoned check is still held: this request must join that run instead of
  // starting its own check.
  std::future<bool> later = workers.ask(verdict, held.check());
  held.release.set_value();
  EXPECT_TRUE(later.get());
  EXPECT_EQ(held.runs.load(), 1);
}

TEST(PeerVerdict, ACheckThatThrowsIsANo) {
  peer::Verdict verdict;
  Workers workers;
  auto throwing = std::make_shared<const peer::Check>(
      [](const Endpoint&, const Endpoint&) -> bool { throw std::runtime_error("no tables"); });
  // The exception must not come out through the future, where get() would throw it again; the
  // request gets a plain false.
  EXPECT_FALSE(workers.ask(verdict, throwing).get());
}

}  // namespace
}  // namespace tolvane::front
