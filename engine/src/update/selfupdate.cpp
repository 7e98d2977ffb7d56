#include "update/selfupdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>

#include "state/paths.h"
#include "util/fd.h"
#include "util/process.h"
#include "util/text.h"

extern char** environ;

namespace tolvane::selfupdate {
namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<UpdateState> UpdateState::create() { return std::shared_ptr<UpdateState>(new UpdateState()); }

void UpdateState::set_staged(std::string version) {
  std::lock_guard lock(mu_);
  staged_ = std::move(version);
}

std::optional<std::string> UpdateState::staged_version() const {
  std::lock_guard lock(mu_);
  return staged_;
}

std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));

  std::string_view pieces[3];
  std::size_t count = 0;
  for (;;) {
    std::size_t dot = text.find('.');
    pieces[count++] = text.substr(0, dot);
    if (dot == std::string_view::npos || count == 3) break;
    text.remove_prefix(dot + 1);
  }
  if (count < 2) return std::nullopt;

  Version v;
  auto major = parse_piece(pieces[0]);
  auto minor = parse_piece(pieces[1]);
  if (!major || !minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (count == 3) {
    auto patch = parse_piece(pieces[2]);
    if (!patch) return std::nullopt;
    v.patch = *patch;
  }
  return v;
}

bool is_release_version(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  });
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto c = parse_version(candidate);
  auto cur = parse_version(current);
  return c && cur && *c > *cur;
}

// ---- Release manifest and install ------------------------------------------------------

namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr std::size_t kManifestLimit = 4 * 1024 * 1024;
constexpr std::size_t kArtifactLimit = 512 * 1024 * 1024;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

std::string errno_text(int err) { return std::system_category().message(err); }

// One status line on the standard error stream, written in one piece. Its parts come from
// the release host and the new build too: their control characters are escaped.
void print_line(std::string_view text) {
  std::string line = util::escape_controls(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::string> string_member(const json::object& object, std::string_view key, std::string_view where) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return error(std::string(where) + "missing field \"" + std::string(key) + "\"");
  if (!v->is_string()) return error(std::string(where) + "\"" + std::string(key) + "\" is not a string");
  return std::string(v->get_string());
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The artifact's checksum as 64 lower-case hex digits: an optional "sha256:" dropped,
// white space trimmed, letters lowered.
std::optional<std::string> expected_digest(std::string_view checksum) {
  if (checksum.starts_with("sha256:")) checksum.remove_prefix(7);
  std::string digest(util::trim(checksum));
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (digest.size() != 64) return std::nullopt;
  const bool all_hex = std::all_of(digest.begin(), digest.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!all_hex) return std::nullopt;
  return digest;
}

// Length of the UTF-8 sequence at s[i] when it is well formed; otherwise 0 and `bad` is
// the length of its longest valid beginning (at least 1), which one U+FFFD replaces.
std::size_t utf8_at(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k, ++len) {
    const bool ends = i + len >= s.size();
    const auto b = ends ? 0 : static_cast<unsigned char>(s[i + len]);
    if (ends || b < lo || b > hi) {
      bad = len;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3f);
    lo = 0x80, hi = 0xbf;
  }
  return len;
}

// The last white-space-separated word of the output, invalid UTF-8 replaced by U+FFFD.
std::string last_word(std::string_view output) {
  std::string word, last;
  for (std::size_t i = 0; i < output.size();) {
    std::size_t bad = 1;
    char32_t cp = 0;
    if (std::size_t len = utf8_at(output, i, bad, cp); len > 0) {
      if (util::is_unicode_space(cp)) {
        if (!word.empty()) last = std::move(word);
        word.clear();
      } else {
        word.append(output.substr(i, len));
      }
      i += len;
    } else {
      word.append(kReplacement);
      i += bad;
    }
  }
  return word.empty() ? last : word;
}

// The running executable's path with its extension replaced by "new" (or "new" added).
std::string staged_prefix(const std::string& exe) {
  std::filesystem::path path(exe);
  path.replace_extension("new");
  return path.string();
}

// The errno of a failed write, as this file reports errors.
Outcome write_all(int fd, std::string_view data) {
  if (int err = util::write_all(fd, data); err != 0) return error(errno_text(err));
  return {};
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Every flock of this file. Test builds (TOLVANE_TEST_HOOKS) let TOLVANE_TEST_FLOCK_ERRNO name
// an errno that each one fails with, as locks do on some network file systems.
int flock_file(int fd, int operation) {
#ifdef TOLVANE_TEST_HOOKS
  if (const char* forced = std::getenv("TOLVANE_TEST_FLOCK_ERRNO"); forced != nullptr && *forced != '\0') {
    errno = std::atoi(forced);
    return -1;
  }
#endif
  return ::flock(fd, operation);
}

bool lock_exclusive(int fd, bool wait) {
  for (;;) {
    if (flock_file(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `length` letters and digits from the system's random source; nullopt when it has none.
std::optional<std::string> random_name(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  while (name.size() < length) {
    unsigned char bytes[32];
    if (::RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    for (unsigned char b : bytes) {
      // Bytes past the last whole multiple of the alphabet would favour its first letters.
      if (b < 256 - 256 % kAlphabet.size() && name.size() < length)
        name.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return name;
}

// An install records each file it stages in a private folder of the engine's state before it
// makes the file, and keeps the record locked until the install ends. A record nobody holds
// was left by an install that failed or was killed: the file it names is what that install
// made, and the only file a clean-up removes. Files beside the executable that no record
// names are the user's, whatever their names.

// The records folder, private to this user; nullopt when it cannot be made or is not.
std::optional<std::string> records_dir() {
  Result<std::filesystem::path> dir = paths::ensure_private_dir(paths::state_dir() / "staged");
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir->string();
}

// The absolute path a record holds; nullopt when it holds none (empty, too long, relative).
std::optional<std::string> recorded_path(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > PATH_MAX) return std::nullopt;
  }
  if (!content.starts_with('/') || content.find('\0') != std::string::npos) return std::nullopt;
  return content;
}

// Removes the records no running install holds, and with each the file it names when that is
// still a regular file of this user. A record whose lock cannot be taken, for whatever reason,
// counts as held.
void remove_stale_staged(const std::string& records) {
  DIR* listing = ::opendir(records.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string record = records + "/" + std::string(name);
    int fd = ::open(record.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Still linked once locked: otherwise another clean-up has just taken it.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        lock_exclusive(fd, false) && ::lstat(record.c_str(), &named) == 0 && same_file(held, named)) {
      if (std::optional<std::string> staged = recorded_path(fd)) {
        struct stat st {};
        if (::lstat(staged->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
          remove_quietly(*staged);
        }
      }
      remove_quietly(record);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// A staged file and the record of it. The file is removed when the install did not rename it
// into place; the record goes when the install ends, either way.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!path_.empty() && !kept_) remove_quietly(path_);
    drop_record();
  }

  // Records, then creates "<exe>.new.XXXXXX"; gives the descriptor to write through. Without
  // a records folder the file is made all the same: only a later clean-up misses it.
  Result<int> create(const std::string& exe, const std::optional<std::string>& records) {
    if (records) open_record(*records);
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::optional<std::string> suffix = random_name(6);
      if (!suffix) return error("no random source");
      std::string name = staged_prefix(exe) + "." + *suffix;
      // A name already taken is never recorded, not even for a moment: a kill then would
      // leave a record naming someone else's file.
      struct stat taken {};
      if (::lstat(name.c_str(), &taken) == 0) continue;
      // Recorded before it exists, so that no install leaves a file no record names.
      if (record_ >= 0 && !write_record(name)) drop_record();
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        path_ = std::move(name);
        return fd;
      }
      if (errno != EEXIST) return error(errno_text(errno));
      // Someone else's file: the record must not name it a moment longer than it has to.
      if (record_ >= 0 && ::ftruncate(record_, 0) != 0) drop_record();
    }
    return error(errno_text(EEXIST));
  }

  const std::string& path() const { return path_; }
  // Renamed into place: nothing to remove.
  void keep() { kept_ = true; }

 private:
  // A new record under a random name, locked and still linked. The lock is only a guard
  // against another start's clean-up: when it cannot be taken the install goes on unlocked.
  void open_record(const std::string& records) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::optional<std::string> name = random_name(16);
      if (!name) return;
      std::string path = records + "/" + *name;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return;
      }
      (void)lock_exclusive(fd, true);
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
        record_ = fd;
        record_path_ = std::move(path);
        return;
      }
      // Another start's clean-up took it for stale between its creation and the lock.
      ::close(fd);
    }
  }

  // The absolute path of `staged` as the whole of the record, synced.
  bool write_record(const std::string& staged) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(staged, ec);
    if (ec) return false;
    return ::ftruncate(record_, 0) == 0 && ::lseek(record_, 0, SEEK_SET) == 0 &&
           util::write_all(record_, absolute.string()) == 0 && ::fsync(record_) == 0;
  }

  void drop_record() {
    if (record_ < 0) return;
    remove_quietly(record_path_);
    ::close(record_);
    record_ = -1;
  }

  std::string path_;
  std::string record_path_;
  int record_ = -1;
  bool kept_ = false;
};

// Writes the body to a new staged file beside the executable, mode 0755 and synced.
Outcome write_staged(StagedFile& staged, const std::string& exe, const std::optional<std::string>& records,
                     std::string_view body) {
  Result<int> created = staged.create(exe, records);
  if (!created) return wrap("write staged binary", created.error());
  const int fd = *created;
  Outcome written = write_all(fd, body);
  if (written && ::fsync(fd) != 0) written = error(errno_text(errno));
  if (!written) {
    ::close(fd);
    return wrap("write staged binary", written.error());
  }
  if (::fchmod(fd, 0755) != 0) {
    const int err = errno;
    ::close(fd);
    return error("chmod staged binary: " + errno_text(err));
  }
  // Closed before the probe runs it: a file open for writing cannot be executed.
  if (::close(fd) != 0) return error("write staged binary: " + errno_text(errno));
  return {};
}

// Reads the probe's whole output, then its end; nullopt unless it exits with 0 and
// printed at least one word.
Task<std::optional<std::string>> finish_probe(util::Process& child, util::PipeReader& out) {
  Result<std::string> text = co_await out.read_all();
  if (!text) co_return std::nullopt;
  Result<util::ExitStatus> status = co_await child.wait();
  if (!status || !status->success()) co_return std::nullopt;
  std::string word = last_word(*text);
  if (word.empty()) co_return std::nullopt;
  co_return word;
}

// Runs "<path> --version" and gives the version it reports, or nullopt when it cannot be
// started, fails, prints nothing or takes longer than `limit` (it is killed then).
Task<std::optional<std::string>> probe_version(const std::string& path, milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  util::SpawnOptions options;
  options.argv = {path, "--version"};
  options.stdin_mode = util::Stdio::null;
  options.stdout_mode = util::Stdio::pipe;
  options.stderr_mode = util::Stdio::null;
  Result<util::Process> child = util::Process::spawn(ex, options);
  if (!child) co_return std::nullopt;
  std::optional<util::PipeReader> out = child->take_stdout();
  if (!out) {
    (void)child->kill();
    co_return std::nullopt;
  }
  asio::steady_timer timer(ex, limit);
  std::variant<std::optional<std::string>, std::monostate> outcome =
      co_await (finish_probe(*child, *out) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // Out of time; the runtime reaps the killed child.
  (void)child->kill();
  co_return std::nullopt;
}

// exe empty: the running executable, looked up only after the download has been checked.
Task<Outcome> install(const http::Client& client, const Manifest& manifest, std::string exe,
                      milliseconds probe_limit) {
  const auto match =
      std::find_if(manifest.artifacts.begin(), manifest.artifacts.end(),
                   [](const Artifact& a) { return a.platform == kPlatform && a.arch == kArch; });
  if (match == manifest.artifacts.end()) {
    co_return error("v" + manifest.version + " has no " + std::string(kPlatform) + "/" + std::string(kArch) +
                    " build");
  }
  const Artifact& artifact = *match;

  Result<http::Response> response = co_await client.send(http::Request("GET", artifact.url));
  if (!response) co_return std::move(response.error());
  if (!is_success(response->status())) {
    std::string text = "HTTP " + std::to_string(response->status());
    if (!response->reason().empty()) text += " " + response->reason();
    co_return error(std::move(text));
  }
  Result<std::string> body = co_await response->read_all(kArtifactLimit);
  if (!body) co_return std::move(body.error());
  response->close();

  if (!body->empty() && body->front() == '<')
    co_return error("download returned a web page (binary not published)");
  std::optional<std::string> want = expected_digest(artifact.checksum);
  if (!want) {
    co_return error("v" + manifest.version + " artifact has no valid sha256 checksum; refusing to install");
  }
  const std::string got = hex(sha256(*body));
  if (got != *want) co_return error("checksum mismatch (got " + got + ", want " + *want + ")");

  if (exe.empty()) {
    Result<std::string> path = engine_exe_path();
    if (!path) co_return std::move(path.error());
    exe = std::move(*path);
  }

  const std::optional<std::string> records = records_dir();
  if (records) remove_stale_staged(*records);
  StagedFile staged;
  if (Outcome written = write_staged(staged, exe, records, *body); !written) co_return written;

  std::optional<std::string> reported = co_await probe_version(staged.path(), probe_limit);
  if (!reported) co_return error("staged binary did not report a version (or timed out); keeping current");
  if (*reported != manifest.version) {
    co_return error("staged binary reports v" + *reported + ", manifest claims v" + manifest.version +
                    "; refusing swap");
  }
  if (::rename(staged.path().c_str(), exe.c_str()) != 0) co_return error("swap-in failed: " + errno_text(errno));
  staged.keep();
  co_return Outcome{};
}

}  // namespace

std::string release_base() {
#ifdef TOLVANE_TEST_HOOKS
  if (const char* base = std::getenv("TOLVANE_TEST_RELEASE_BASE"); base != nullptr && *base != '\0')
    return base;
#endif
  return TOLVANE_RELEASE_BASE_URL;
}

Result<http::Client> http_client(milliseconds total_timeout) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = total_timeout;
  return http::Client::create(std::move(options));
}

Result<Manifest> parse_manifest(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return error(ec.message());
  const json::object* object = root.if_object();
  if (object == nullptr) return error("the manifest is not a JSON object");

  Manifest manifest;
  Result<std::string> version = string_member(*object, "version", "");
  if (!version) return std::move(version.error());
  // The version is printed in the engine's own lines: nothing in it may pass for another.
  if (!is_release_version(*version)) {
    return error("\"version\" is not a release version (digits, letters, \".\", \"+\", \"-\")");
  }
  manifest.version = std::move(*version);

  const json::value* list = object->if_contains("artifacts");
  if (list == nullptr) return error("missing field \"artifacts\"");
  if (!list->is_array()) return error("\"artifacts\" is not an array");
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    const std::string where = "artifact " + std::to_string(i) + ": ";
    const json::object* item = list->get_array()[i].if_object();
    if (item == nullptr) return error(where + "not a JSON object");
    Artifact artifact;
    for (auto [key, field] : {std::pair{"platform", &artifact.platform}, std::pair{"arch", &artifact.arch},
                              std::pair{"url", &artifact.url}, std::pair{"checksum", &artifact.checksum}}) {
      Result<std::string> value = string_member(*item, key, where);
      if (!value) return std::move(value.error());
      *field = std::move(*value);
    }
    manifest.artifacts.push_back(std::move(artifact));
  }
  return manifest;
}

Task<Result<std::optional<Manifest>>> fetch_manifest(const http::Client& client, std::string_view name) {
  co_return co_await fetch_manifest(client, release_base(), name);
}

Task<Result<std::optional<Manifest>>> fetch_manifest(const http::Client& client, std::string_view base_url,
                                                     std::string_view name) {
  using Found = std::optional<Manifest>;
  std::string url = std::string(base_url) + "/v1/" + std::string(name) + "/stable/latest";
  Result<http::Response> response = co_await client.send(http::Request("GET", std::move(url)));
  if (!response) co_return std::move(response.error());
  if (!is_success(response->status())) co_return error("registry HTTP " + std::to_string(response->status()));
  Result<std::string> body = co_await response->read_all(kManifestLimit);
  if (!body) co_return std::move(body.error());

  // The host shows a web page where no release exists yet.
  if (util::trim(*body).starts_with('<')) co_return Found();
  Result<Manifest> manifest = parse_manifest(*body);
  if (!manifest) co_return wrap("manifest parse", manifest.error());
  co_return Found(std::move(*manifest));
}

Task<Outcome> install_artifact(const http::Client& client, const Manifest& manifest) {
  co_return co_await install(client, manifest, std::string(), kProbeLimit);
}

Task<Outcome> install_artifact(const http::Client& client, const Manifest& manifest, const std::string& exe,
                               milliseconds probe_limit) {
  co_return co_await install(client, manifest, exe, probe_limit);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// ---- Boot check and background staging --------------------------------------------------

std::uint32_t update_attempts() {
  const char* value = std::getenv("TOLVANE_UPDATE_GEN");
  if (value == nullptr) return 0;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint32_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return count;
}

Task<void> boot_update_check(std::string name, std::vector<std::string> args, std::optional<std::string> key,
                             UpdateSite site) {
  const std::string lead = "tolvane-" + name + ": ";
  const std::string current(kEngineVersion);

  Result<http::Client> client = http_client(kUpdateTimeout);
  if (!client) {
    print_line(lead + "update client init failed (" + client.error().message + "); serving current v" +
               current);
    co_return;
  }
  Result<std::optional<Manifest>> fetched = co_await fetch_manifest(*client, site.base_url, name);
  if (!fetched) {
    print_line(lead + "update check unavailable (" + fetched.error().message + "); serving current v" +
               current);
    co_return;
  }
  if (!*fetched) co_return;
  const Manifest& manifest = **fetched;
  if (!is_newer(manifest.version, current)) co_return;

  const std::uint32_t attempts = update_attempts();
  if (attempts > 1) {
    print_line(lead + "still behind (v" + current + " < v" + manifest.version + ") after " +
               std::to_string(attempts) +
               " update attempts; serving current and leaving it to the restart flow");
    co_return;
  }

  print_line(lead + "mandatory update v" + current + " \u2192 v" + manifest.version + "; downloading\u2026");
  Outcome installed = co_await install(*client, manifest, site.exe, site.probe_limit);
  if (!installed) {
    print_line(lead + "update to v" + manifest.version + " failed (" + installed.error().message +
               "); serving current v" + current);
    co_return;
  }
  print_line(lead + "updated to v" + manifest.version + " \u2014 restarting into it\u2026");

  Error failed = site.exe.empty() ? reexec(args, attempts + 1, key)
                                  : reexec_update(site.exe, args, attempts + 1, key);
  print_line(lead + "re-exec after update failed (" + failed.message +
             "); the new binary is staged and will run on next start");
}

Task<void> staging_loop(std::string name, std::shared_ptr<UpdateState> state, milliseconds period,
                        UpdateSite site) {
  const std::string lead = "tolvane-" + name + ": ";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is going away
    if (state->staged_version()) continue;

    Result<http::Client> client = http_client(kUpdateTimeout);
    if (!client) continue;
    Result<std::optional<Manifest>> fetched = co_await fetch_manifest(*client, site.base_url, name);
    if (!fetched || !*fetched) continue;
    const Manifest& manifest = **fetched;
    if (!is_newer(manifest.version, kEngineVersion)) continue;

    Outcome installed = co_await install(*client, manifest, site.exe, site.probe_limit);
    if (!installed) {
      print_line(lead + "staging v" + manifest.version + " failed (" + installed.error().message +
                 "); will retry");
      continue;
    }
    print_line(lead + "v" + manifest.version + " staged \u2014 the UI can restart the engine to apply it");
    state->set_staged(manifest.version);
  }
}

// ---- Re-exec and restart hand-off -------------------------------------------------------

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// Marks every descriptor from `lowest` up close-on-exec, so that none of them reaches a new
// image while the process keeps them all should the exec fail.
void close_on_exec_from(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without the flag: walk the open descriptors.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd < lowest || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

constexpr std::string_view kHandoffLead = "reexec-";
// A carried token or key is a few KiB; a file far larger is not one.
constexpr std::size_t kHandoffLimit = 1024 * 1024;

// The runtime directory, made private to this user; refused when it is not.
Result<std::string> handoff_dir() {
  Result<std::filesystem::path> dir = paths::ensure_runtime_dir();
  if (!dir) return std::move(dir.error());
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) return error(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return error(dir->string() + " is not a directory private to this user");
  }
  return dir->string();
}

// The process id in a hand-off file's name "reexec-<pid>-XXXXXX".
std::optional<pid_t> handoff_pid(std::string_view name) {
  if (!name.starts_with(kHandoffLead)) return std::nullopt;
  name.remove_prefix(kHandoffLead.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 6) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// What a carrying exec gives the new image: its variables, and the files to remove should the
// exec fail.
struct Carried {
  EnvPairs env;
  std::vector<std::string> files;
  ~Carried() {
    for (const std::string& file : files) remove_quietly(file);
  }
  Outcome add(const char* variable, std::string_view content) {
    Result<std::string> file = write_handoff(content);
    if (!file) return std::move(file.error());
    files.push_back(*file);
    env.emplace_back(variable, std::move(*file));
    return {};
  }
};

Error restart(const std::string* exe, const std::string& uid, const std::optional<std::string>& token) {
  const std::vector<std::string> args{"tolvane-kubernetes", "serve"};
  Carried carried;
  carried.env = {{"TOLVANE_REEXEC_UID", uid}, {"TOLVANE_UPDATE_GEN", "0"}};
  // Without the file the new process starts with the user and no token.
  if (token) (void)carried.add("TOLVANE_REEXEC_TOKEN_FILE", *token);
  // On failure nothing will read the token: it stays only in this process's memory.
  return exe != nullptr ? exec_image(*exe, args, carried.env) : reexec_command(args, carried.env);
}

// The whole of a regular file of at most kHandoffLimit bytes.
std::optional<std::string> read_handoff(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) content.emplace();
  char buffer[4096];
  while (content) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content->size() + static_cast<std::size_t>(n) > kHandoffLimit) content.reset();
    if (n <= 0) break;
    if (content) content->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Reads and removes the file that `variable` names, then clears the variable; the file's
// content, or nullopt when the variable is unset or empty or the file cannot be read.
std::optional<std::string> take_handoff(const char* variable) {
  std::optional<std::string> content;
  if (const char* file = std::getenv(variable); file != nullptr && *file != '\0' && util::is_utf8(file)) {
    const std::string path = file;
    content = read_handoff(path);
    remove_quietly(path);
  }
  ::unsetenv(variable);
  return content;
}

}  // namespace

std::string without_deleted_mark(std::string path) {
  if (util::is_utf8(path) && path.size() >= kDeletedMark.size() && path.ends_with(kDeletedMark)) {
    path.resize(path.size() - kDeletedMark.size());
  }
  return path;
}

Result<std::string> engine_exe_path() {
  static std::mutex mu;
  static std::optional<std::string> kept;
  std::lock_guard lock(mu);
  if (kept) return *kept;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return error(ec.message());
  kept = without_deleted_mark(path.string());
  return *kept;
}

Error exec_image(const std::string& exe, const std::vector<std::string>& args, const EnvPairs& env) {
  std::vector<std::string> argv_text{exe};
  if (!args.empty()) argv_text.insert(argv_text.end(), args.begin() + 1, args.end());

  // The current environment with the given pairs set; a name given twice takes its last value.
  auto given = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!given(env_name(*entry))) env_text.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    const bool later = std::any_of(env.begin() + static_cast<std::ptrdiff_t>(i) + 1, env.end(),
                                   [&](const auto& pair) { return pair.first == env[i].first; });
    if (!later) env_text.push_back(env[i].first + "=" + env[i].second);
  }

  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  close_on_exec_from(STDERR_FILENO + 1);
  ::execve(exe.c_str(), argv.data(), envp.data());
  return error(errno_text(errno));
}

Error reexec_command(const std::vector<std::string>& args, const EnvPairs& env) {
  Result<std::string> exe = engine_exe_path();
  if (!exe) return std::move(exe.error());
  return exec_image(*exe, args, env);
}

Error reexec(const std::vector<std::string>& args, std::uint32_t count, const std::optional<std::string>& key) {
  Result<std::string> exe = engine_exe_path();
  if (!exe) return std::move(exe.error());
  return reexec_update(*exe, args, count, key);
}

Error reexec_update(const std::string& exe, const std::vector<std::string>& args, std::uint32_t count,
                    const std::optional<std::string>& key) {
  Carried carried;
  carried.env = {{"TOLVANE_UPDATE_GEN", std::to_string(count)}};
  if (key) {
    // Without its key the new image could not start: the update waits for the next start.
    if (Outcome added = carried.add("TOLVANE_REEXEC_KEY_FILE", *key); !added) {
      return wrap("could not hand the sign-in key over", added.error());
    }
  }
  return exec_image(exe, args, carried.env);
}

Error reexec_for_restart(const std::string& uid, const std::optional<std::string>& token) {
  return restart(nullptr, uid, token);
}

Error reexec_for_restart(const std::string& exe, const std::string& uid,
                         const std::optional<std::string>& token) {
  return restart(&exe, uid, token);
}

Result<std::string> write_handoff(std::string_view content) {
  Result<std::string> dir = handoff_dir();
  if (!dir) return std::move(dir.error());
  std::string path =
      (std::filesystem::path(*dir) / (std::string(kHandoffLead) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // The variable carries the path as text; a path that is not valid UTF-8 would name
  // another file, and the content would stay behind unread.
  if (!util::is_utf8(path)) return error(*dir + " is not valid UTF-8");
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // 0600, a new file under a name nobody chose before
  if (fd < 0) return error(errno_text(errno));
  Outcome written = write_all(fd, content);
  if (::close(fd) != 0 && written) written = error(errno_text(errno));
  if (!written) {
    remove_quietly(path);
    return std::move(written.error());
  }
  return path;
}

void remove_stale_handoffs() {
  const std::filesystem::path dir = paths::runtime_dir();
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<pid_t> pid = handoff_pid(entry->d_name);
    // A live writer is an engine between its restart and its start; the process id stays
    // the same across the exec.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    remove_quietly((dir / entry->d_name).string());
  }
  ::closedir(listing);
}

std::optional<std::string> take_carried_key() {
  std::optional<std::string> key = take_handoff("TOLVANE_REEXEC_KEY_FILE");
  if (key && key->empty()) key.reset();
  return key;
}

std::optional<CarriedAccount> take_reexec_auth() {
  const char* uid = std::getenv("TOLVANE_REEXEC_UID");
  if (uid == nullptr || *uid == '\0' || !util::is_utf8(uid)) return std::nullopt;
  CarriedAccount account{uid, std::nullopt};
  ::unsetenv("TOLVANE_REEXEC_UID");
  std::optional<std::string> token = take_handoff("TOLVANE_REEXEC_TOKEN_FILE");
  if (token && !token->empty() && util::is_utf8(*token)) account.token = std::move(*token);
  return account;
}

}  // namespace tolvane::selfupdate
