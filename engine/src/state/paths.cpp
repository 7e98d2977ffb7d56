/*
 * Builds the engine's file locations by joining fixed names onto one base directory, and its
 * addresses from one port setting. The path getters touch no disk; ensure_private_dir does, and
 * write_appserver_endpoint goes through it so that the directory exists before the file is opened.
 * Environment text passes through env_text, so a value that is not valid UTF-8 counts as unset.
 */
#include "state/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "util/fd.h"
#include "util/home.h"
#include "util/text.h"

namespace tolvane::paths {
namespace fs = std::filesystem;
namespace {

// An environment value that is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_utf8(v)) return std::nullopt;
  // The view points into the environment's own storage, so use it before anything changes that
  // variable.
  return std::string_view(v);
}

fs::path kube_dir() { return tolvane_home() / "kubernetes"; }

Error os_error(int err) { return error(std::generic_category().message(err)); }

// mkdir -p: a component that already exists as a directory (or appears
// meanwhile, made by a concurrent caller) is fine.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    // The root is its own parent, so the comparison ends the recursion there; a single relative
    // name has an empty parent.
    if (!parent.empty() && parent != dir) {
      if (int perr = make_dirs(parent); perr != 0) return perr;
      if (::mkdir(dir.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // err was saved earlier because stat may overwrite errno. stat follows links, so a symlink to a
  // directory is accepted too.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

fs::path tolvane_home() {
  // An empty value gives an empty base, which makes the paths relative: "kubernetes/runtime".
  if (auto v = env_text("TOLVANE_HOME")) return fs::path(*v);
  if (fs::path home = util::user_home(); !home.empty()) return home / ".tolvane";
  return fs::path(".") / ".tolvane";
}

fs::path runtime_dir() { return kube_dir() / "runtime"; }
fs::path connectors_dir() { return kube_dir() / "connectors"; }
fs::path kubeconfigs_dir() { return kube_dir() / "kubeconfigs"; }
fs::path state_dir() { return kube_dir() / "state"; }

fs::path real_key_path() { return runtime_dir() / "engine-key.pem"; }
fs::path real_chain_path() { return runtime_dir() / "engine-fullchain.pem"; }
fs::path cert_path() { return runtime_dir() / "ca-cert.pem"; }
fs::path appserver_lock_path() { return runtime_dir() / "appserver.lock"; }
fs::path handshake_token_path() { return runtime_dir() / "handshake.token"; }

// Success does not prove the mode is 0700, so handoff_dir and records_dir check owner and mode
// themselves.
Result<fs::path> ensure_private_dir(fs::path dir) {
  if (int err = make_dirs(dir); err != 0) return os_error(err);
  (void)::chmod(dir.c_str(), 0700);  // best effort by design
  return dir;
}

Result<fs::path> ensure_runtime_dir() { return ensure_private_dir(runtime_dir()); }

Outcome write_appserver_endpoint(std::string_view endpoint) {
  auto dir = ensure_runtime_dir();
  if (!dir) return std::move(dir).error();
  const fs::path file = *dir / "appserver.endpoint";
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  int err = util::write_all(fd, endpoint);
  // An earlier write error takes precedence. On Linux the descriptor is gone even after EINTR, so
  // close is not retried.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return os_error(err);
  return {};
}

std::uint16_t port() {
  auto raw = env_text("TOLVANE_KUBERNETES_PORT");
  if (!raw) return kDefaultPort;
  std::string_view s = util::trim(*raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultPort;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at most 655359, so long input cannot overflow: "65536"
    // reaches 6553, then 65536, and falls back. "0" is accepted.
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

std::string bind_addr() { return "127.0.0.1:" + std::to_string(port()); }

std::string endpoint() {
  return std::string("https://") + TOLVANE_PUBLIC_ENGINE_HOST + ":" + std::to_string(port());
}

}  // namespace tolvane::paths
