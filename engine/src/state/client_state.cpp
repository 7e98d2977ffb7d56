#include "state/client_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "state/paths.h"
#include "util/fd.h"
#include "util/text.h"

namespace tolvane::client_state {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kStateFileName = "client-state.json";
constexpr const char* kTempFileName = "client-state.json.tmp";

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a late write error shows up here).
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_text_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool replace_file(const fs::path& target, const fs::path& temp, std::string_view text) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  bool ok = util::write_all(fd.get(), text) == 0;
  ok = fd.close() && ok;
  if (ok) ok = std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::string render(const StateMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json::serialize(json::string_view(key));
    out += ": ";
    out += json::serialize(json::string_view(value));
  }
  out += "\n}";
  return out;
}

StateMap read_file(const fs::path& file) {
  std::optional<std::string> text = read_text_file(file);
  if (!text || !util::is_utf8(*text)) return {};
  std::error_code ec;
  json::value doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) return {};
  StateMap map;
  for (const auto& member : doc.get_object()) {
    if (!member.value().is_string()) return {};
    map.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return map;
}

fs::path state_file_path() { return paths::state_dir() / kStateFileName; }

std::shared_ptr<ClientStateStore> ClientStateStore::load() {
  return std::shared_ptr<ClientStateStore>(new ClientStateStore(read_file(state_file_path())));
}

std::optional<std::string> ClientStateStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool ClientStateStore::set(std::string key, std::string value) {
  if (!util::is_utf8(key) || !util::is_utf8(value)) return false;
  {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
    ++generation_;
  }
  return save_newest();
}

bool ClientStateStore::save_newest() {
  std::lock_guard save_lock(save_mu_);
  StateMap copy;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    copy = map_;
    generation = generation_;
  }
  // A save that ran while this one waited may already have written every change up to now.
  if (saved_generation_ >= generation) return true;

  Result<fs::path> dir = paths::ensure_private_dir(paths::state_dir());
  if (!dir.ok()) return false;
  if (!replace_file(*dir / kStateFileName, *dir / kTempFileName, render(copy))) return false;
  saved_generation_ = generation;
  return true;
}

}  // namespace tolvane::client_state
