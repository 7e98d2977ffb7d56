#include "front/serve.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

// The account module; a plain "front/account.h" would name grpc/auth.h from this directory.
#include "dispatch/service.h"
#include "front/account.h"
#include "front/grpcweb.h"
#include "front/http_server.h"
#include "front/local_token.h"
#include "front/tls.h"
#include "handlers/server.h"
#include "state/cluster.h"
#include "state/paths.h"
#include "update/selfupdate.h"
#include "util/fd.h"
#include "util/hop.h"
#include "util/text.h"
#include "wire/seal_registry.h"

namespace tolvane::front::serve {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

Error os_error(int err) { return error(std::generic_category().message(err)); }

// One status line on the standard error stream, written in one piece.
void print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The whole content of a small file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- Handshake token ----------------------------------------------------------------------

Result<std::string> mint_token() {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return wrap("open /dev/urandom", os_error(errno));
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  while (have < kTokenBytes) {
    ssize_t n = ::read(fd, bytes + have, kTokenBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return wrap("read /dev/urandom", os_error(err));
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0f]);
  }
  return token;
}

Outcome write_token_0600(std::string_view token) {
  const fs::path final_path = paths::handshake_token_path();
  // The runtime directory is private to this user, so a fixed temporary name is safe; one
  // left over by a crash is simply replaced.
  const fs::path temp =
      final_path.parent_path() / (".handshake.token." + std::to_string(::getpid()) + ".tmp");
  (void)::unlink(temp.c_str());
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  int err = 0;
  // The umask may have narrowed the mode further; the file is exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) err = util::write_all(fd, token);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(temp.c_str(), final_path.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(temp.c_str());
    return os_error(err);
  }
  return {};
}

// ---- Spawn lock ---------------------------------------------------------------------------

std::optional<std::int32_t> parse_lock_holder(std::string_view text) {
  text = util::trim(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as a magnitude first so that the one value beyond the positive range, -2^31,
  // still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (magnitude > limit) return std::nullopt;
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(value);
}

bool pid_alive(std::int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool is_engine_exe(std::string_view exe_path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe_path.ends_with(kDeleted)) exe_path.remove_suffix(kDeleted.size());
  if (auto slash = exe_path.rfind('/'); slash != std::string_view::npos) exe_path.remove_prefix(slash + 1);
  return exe_path == "tolvane-kubernetes";
}

bool process_is_kubernetes_engine(std::int32_t pid) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  char target[4096];
  const std::string exe = proc + "/exe";
  ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  return is_engine_exe(std::string_view(target, static_cast<std::size_t>(n)));
}

Outcome write_lock_pid() {
  const fs::path path = paths::appserver_lock_path();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  int err = util::write_all(fd, std::to_string(::getpid()));
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return os_error(err);
  return {};
}

Task<Outcome> take_spawn_lock() {
  const fs::path path = paths::appserver_lock_path();
  std::optional<std::int32_t> holder;
  if (std::optional<std::string> text = read_file(path); text && util::is_utf8(*text)) {
    holder = parse_lock_holder(*text);
  }
  // After a restart the engine runs again under its own id and finds itself in the lock.
  if (holder && *holder > 0 && *holder != ::getpid()) {
    const std::int32_t pid = *holder;
    if (!pid_alive(pid)) {
      (void)::unlink(path.c_str());
    } else if (!process_is_kubernetes_engine(pid)) {
      print_line("tolvane-kubernetes: lock PID " + std::to_string(pid) +
                 " is not an Tolvane kubernetes engine — not signalling it");
    } else {
      print_line("tolvane-kubernetes: a kubernetes engine (pid " + std::to_string(pid) +
                 ") holds the lock — replacing it");
      (void)::kill(pid, SIGTERM);
      for (int i = 0; i < 30 && pid_alive(pid); ++i) co_await sleep_for(100ms);
      if (pid_alive(pid)) {
        (void)::kill(pid, SIGKILL);
        co_await sleep_for(200ms);
      }
    }
  }
  co_return write_lock_pid();
}

// ---- Serving ------------------------------------------------------------------------------

namespace {

// How long the accept loop waits after an accept failed for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// "host:port" with an IP address literal (IPv6 in brackets) and a decimal port.
Result<tcp::endpoint> parse_socket_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return error("invalid socket address syntax");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec || port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size()) {
    return error("invalid socket address syntax");
  }
  return tcp::endpoint(address, port);
}

// The listener, its descriptor created close-on-exec so a re-executed engine never holds
// the old one's port.
Result<std::unique_ptr<tcp::acceptor>> bind_listener(const asio::any_io_executor& executor,
                                                     const tcp::endpoint& at, const std::string& bind_text) {
  auto fail = [&](const boost::system::error_code& ec) -> Error {
    if (ec == asio::error::address_in_use) {
      return error(
          "port " + bind_text +
          " is held by another process that is not an Tolvane kubernetes engine — stop it or free the "
          "port, then retry");
    }
    return error("bind " + bind_text + ": " + ec.message());
  };
  const tcp protocol = at.protocol();
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(boost::system::error_code(errno, boost::system::system_category()));
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec);
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(128, ec);
  if (!ec) acceptor->native_non_blocking(true, ec);
  if (ec) return fail(ec);
  return acceptor;
}

// Waits for a connection or SIGINT, whichever comes first, until SIGINT. The signal set
// lives for the whole loop, so an interrupt that arrives while no wait is pending is kept
// for the next wait. Runs on a strand: the listener and the signal set are not thread-safe.
Task<void> accept_loop(tcp::acceptor& listener, asio::signal_set& interrupt,
                       std::vector<asio::any_io_executor> workers, RequestHandler handler, HeadCheck check,
                       std::shared_ptr<asio::ssl::context> tls_config) {
  const TimeLimits limits = time_limits();
  const auto cap = std::make_shared<ConnectionCap>(connection_cap());
  std::size_t next_worker = 0;
  for (;;) {
    auto ready = listener.async_wait(tcp::acceptor::wait_read, asio::deferred);
    auto signalled = interrupt.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(ready), std::move(signalled));
    const asio::experimental::wait_for_one first_done;
    auto outcome = co_await group.async_wait(first_done, asio::use_awaitable);
    // Both waits may have completed; the interrupt is honoured either way. An interrupt
    // wait that failed ends the loop too.
    const boost::system::error_code& signal_ec = std::get<2>(outcome);
    if (signal_ec != asio::error::operation_aborted) break;
    if (std::get<1>(outcome)) continue;  // a failed wait is retried at once

    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The waiting connection stays in the backlog and the listener stays readable:
        // retrying at once would spin. Served connections go on meanwhile; as they end, the
        // loop takes new ones again.
        asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      continue;  // other failed accepts are discarded
    }
    const asio::any_io_executor worker = workers[next_worker++ % workers.size()];
    tcp::socket socket(worker);
    boost::system::error_code ec;
    const tcp protocol = listener.local_endpoint(ec).protocol();
    socket.assign(ec ? tcp::v4() : protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Replies are small and go out whole: waiting for Nagle's delayed ACK costs ~40 ms a call.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = serve_connection(std::move(socket), tls_config, handler, ConnectionOptions{check, limits, cap});
    asio::co_spawn(worker, std::move(connection), panic::PanicBarrier{});
  }
}

}  // namespace

Task<Outcome> serve(std::string uid, std::optional<std::string> auth_token,
                    std::vector<asio::any_io_executor> workers) {
  // The TLS library's default provider (a second call is harmless).
  OPENSSL_init_ssl(0, nullptr);

  std::string endpoint = paths::endpoint();
  const std::string bind_text = paths::bind_addr();
  Result<tcp::endpoint> bind_at = parse_socket_addr(bind_text);
  if (!bind_at) co_return wrap("bad bind address", bind_at.error());

  if (auto dir = paths::ensure_runtime_dir(); !dir) co_return wrap("create runtime dir", dir.error());

  Result<std::string> minted = mint_token();
  if (!minted) co_return wrap("mint handshake token", minted.error());
  const std::string token = std::move(minted).value();
  if (Outcome written = write_token_0600(token); !written)
    co_return wrap("write handshake token", written.error());

  Outcome locked = co_await take_spawn_lock();
  if (!locked) co_return wrap("write spawn lock", locked.error());

  print_line("tolvane-kubernetes: handshake token minted (0600) at " +
             paths::handshake_token_path().string());

  // The objects shared by every call, built once.
  std::shared_ptr<cluster::ClusterRegistry> registry = cluster::ClusterRegistry::load();
  wire::SealRegistry seals;
  std::shared_ptr<selfupdate::UpdateState> updates = selfupdate::UpdateState::create();

  const asio::any_io_executor pool = co_await asio::this_coro::executor;
  if (workers.empty()) workers.push_back(pool);
  auto staging = selfupdate::staging_loop("kubernetes", updates);
  asio::co_spawn(pool, std::move(staging), panic::PanicBarrier{});

  // The service behind the local-token check.
  std::shared_ptr<handlers::KubernetesServer> server =
      handlers::KubernetesServer::create(registry, seals, updates, uid, auth_token);
  local_token::AuthInterceptor interceptor{uid, token};
  auto intercepted =
      dispatch::KubernetesService<>::with_interceptor(std::move(server), std::move(interceptor));

  // The listener, on the strand that later runs the accept loop.
  const asio::strand<asio::any_io_executor> strand = asio::make_strand(pool);
  Result<std::unique_ptr<tcp::acceptor>> bound = bind_listener(strand, *bind_at, bind_text);
  if (!bound) co_return std::move(bound).error();
  std::unique_ptr<tcp::acceptor> listener = std::move(bound).value();
  std::uint16_t bound_port = bind_at->port();
  if (bound_port == 0) {
    // Port 0 lets the system pick; what clients need is the port actually bound.
    boost::system::error_code ec;
    const std::uint16_t picked = listener->local_endpoint(ec).port();
    if (!ec) {
      bound_port = picked;
      endpoint = std::string("https://") + TOLVANE_PUBLIC_ENGINE_HOST + ":" + std::to_string(bound_port);
    }
  }

  if (Outcome advertised = paths::write_appserver_endpoint(endpoint); !advertised) {
    co_return wrap("advertise endpoint", advertised.error());
  }
  print_line("tolvane-kubernetes: serving gRPC + gRPC-Web (sealed) on " + endpoint + " — Ctrl-C to stop");

  grpcweb::GrpcWebService front(std::move(intercepted), token, seals);

  // The served certificate, only with an account token; a failure is reported, never fatal.
  if (auth_token) {
    Result<void, account::AuthError> fetched = co_await account::fetch_served_cert(*auth_token);
    print_line(account::served_cert_line(fetched));
  }

  Result<std::shared_ptr<asio::ssl::context>> tls_config = tls::server_config();
  if (!tls_config) co_return wrap("tls setup", tls_config.error());
  // Ctrl-C is caught from here on, before the last line is printed: whoever waits for that
  // line to interrupt the engine finds the interrupt honoured.
  asio::signal_set interrupt(strand, SIGINT);
  tls::print_trust_help(paths::cert_path(), bound_port);

  // Serve until Ctrl-C; then only the lock goes (the token and endpoint files stay).
  HeadCheck check = [front](const ServerRequest& head) { return front.plan_body(head); };
  RequestHandler handler = std::move(front);
  auto loop = accept_loop(*listener, interrupt, std::move(workers), std::move(handler), std::move(check),
                          std::move(tls_config).value());
  co_await util::hop(strand, std::move(loop));

  (void)::unlink(paths::appserver_lock_path().c_str());
  boost::system::error_code ignored;
  listener->close(ignored);
  co_return Outcome{};
}

}  // namespace tolvane::front::serve
