/*
 * Turns kubeconfig YAML into a Kubeconfig. Each YAML document is read member by member into plain
 * structs, and the results are folded together in order, earlier ones taking precedence. The
 * readers carry a textual path such as "users[0].user" down with them, so that a member of the
 * wrong type can be named in the error; they throw, and parse_kubeconfig turns the throw into a
 * failed Result. Reading from a file adds one step that must come before any merge with other
 * files: relative paths are resolved while the directory they came from is still known.
 */
#include "kube/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>

#include "util/home.h"
#include "util/yaml_documents.h"

namespace tolvane::kube {
namespace {

namespace fs = std::filesystem;

// A member of the wrong shape; caught at the edge of parse_kubeconfig and turned into its error.
struct ShapeError {
  std::string message;
};

const char* shape_name(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// "clusters[0].cluster (line 4, column 5)": the member and where it stands in the text.
std::string where(const std::string& path, const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return path;
  return path + " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

// Never returns, which is why callers such as bool_member can end with it and need no return value
// after it.
[[noreturn]] void wrong_shape(const std::string& path, const YAML::Node& node, const char* wanted) {
  throw ShapeError{where(path, node) + ": expected " + wanted + ", found " + shape_name(node)};
}

// Top-level members are read with an empty path, so they appear as "kind" and not ".kind".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The value of `key` in a map, or nothing when absent. Map keys are compared as text.
std::optional<YAML::Node> member(const YAML::Node& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return std::nullopt;
}

// The order of the tests matters: the optional must hold a node before it is looked into. A key
// with no value ("exec:") counts as absent, just like a key that is not there.
bool absent(const std::optional<YAML::Node>& node) { return !node || !node->IsDefined() || node->IsNull(); }

// A map member that must itself be a map; nothing when absent or null.
std::optional<YAML::Node> map_member(const YAML::Node& map, std::string_view key, const std::string& path) {
  std::optional<YAML::Node> node = member(map, key);
  if (absent(node)) return std::nullopt;
  if (!node->IsMap()) wrong_shape(join(path, key), *node, "a map");
  return node;
}

// A list member; absent and null are an empty list.
std::vector<YAML::Node> list_member(const YAML::Node& map, std::string_view key, const std::string& path) {
  std::optional<YAML::Node> node = member(map, key);
  if (absent(node)) return {};
  if (!node->IsSequence()) wrong_shape(join(path, key), *node, "a list");
  std::vector<YAML::Node> items;
  for (const YAML::Node& item : *node) items.push_back(item);
  return items;
}

// A text member: any scalar as written; nothing when absent or null.
std::optional<std::string> string_member(const YAML::Node& map, std::string_view key,
                                         const std::string& path) {
  std::optional<YAML::Node> node = member(map, key);
  if (absent(node)) return std::nullopt;
  if (!node->IsScalar()) wrong_shape(join(path, key), *node, "a string");
  return node->Scalar();
}

// For fields where absent and empty mean the same; the result no longer tells them apart.
std::string text_member(const YAML::Node& map, std::string_view key, const std::string& path) {
  return string_member(map, key, path).value_or(std::string());
}

// kind, apiVersion and current-context: an empty text counts as unset.
std::optional<std::string> nonempty_member(const YAML::Node& map, std::string_view key,
                                           const std::string& path) {
  std::optional<std::string> text = string_member(map, key, path);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Accepts the YAML 1.1 spellings as well, quoted or not, since only the text is compared. Absent
// or null is false. Any other text is an error and not false: "maybe" gives "expected a boolean,
// found a scalar".
bool bool_member(const YAML::Node& map, std::string_view key, const std::string& path) {
  static const std::set<std::string, std::less<>> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                           "y",    "Y",    "on",   "On",  "ON"};
  static const std::set<std::string, std::less<>> kFalse = {"false", "False", "FALSE", "no",  "No", "NO",
                                                            "n",     "N",     "off",   "Off", "OFF"};
  std::optional<YAML::Node> node = member(map, key);
  if (absent(node)) return false;
  if (node->IsScalar()) {
    if (kTrue.count(node->Scalar()) != 0) return true;
    if (kFalse.count(node->Scalar()) != 0) return false;
  }
  wrong_shape(join(path, key), *node, "a boolean");
}

// A plain scalar resolved as YAML's core schema does: null, booleans, integers and
// decimal numbers; everything else (and every quoted scalar) is a string.
json::value plain_scalar_to_json(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // One leading sign is set aside so that the rest can be tested for being digits only; a lone "-"
  // leaves nothing and is no integer.
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    std::int64_t n = 0;
    // from_chars accepts a minus but not a plus, so "+7" is parsed from the "7" and "-7" from its
    // start. s has at least one digit here, which makes front() valid.
    const char* first = s.data() + (s.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return n;
    // An integer beyond 64 bits, such as 9223372036854775808, keeps its digits as a string instead
    // of being rounded to a double.
    return json::string(s);
  }
  if (util::is_core_float(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    // Infinity minus itself is NaN and NaN is unequal to itself, so only finite numbers pass. JSON
    // has no way to write the others, and they fall through to a string.
    if (d == d && d - d == 0) return d;  // finite
  }
  return json::string(s);
}

// Converts a subtree recursively, extending the path at every level so that an error deep inside
// still names its place.
json::value to_json(const YAML::Node& node, const std::string& path) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::object out;
      for (auto it = node.begin(); it != node.end(); ++it) {
        // JSON keys are strings, so a map or list used as a key has no counterpart and is refused.
        // A scalar key is taken as text: the key 1 becomes "1".
        if (!it->first.IsScalar()) wrong_shape(path + " key", it->first, "a scalar");
        const std::string& key = it->first.Scalar();
        out.insert_or_assign(key, to_json(it->second, join(path, key)));
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      std::size_t i = 0;
      for (const YAML::Node& item : node)
        out.push_back(to_json(item, path + "[" + std::to_string(i++) + "]"));
      return out;
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a plain, untagged scalar "?" and a quoted one "!". Only the plain one is
      // resolved, so true becomes a boolean while "true" in quotes stays a string.
      if (node.Tag() == "?") return plain_scalar_to_json(node.Scalar());
      return json::string(node.Scalar());
    default:
      return nullptr;
  }
}

// `list` picks the one shape allowed: a list when true, a map when false. Absent and null both
// give JSON null, which has_value later reads as nothing to keep during a merge.
json::value json_member(const YAML::Node& map, std::string_view key, const std::string& path, bool list) {
  std::optional<YAML::Node> node = member(map, key);
  if (absent(node)) return nullptr;
  if (list && !node->IsSequence()) wrong_shape(join(path, key), *node, "a list");
  if (!list && !node->IsMap()) wrong_shape(join(path, key), *node, "a map");
  return to_json(*node, join(path, key));
}

std::string item_path(std::string_view list, std::size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

void require_map(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) wrong_shape(path, node, "a map");
}

// Copies the members as stated: nothing is decoded, no file is opened, and a file path and its
// inline data may both be set. `p` is the path of this map and serves error texts only.
Cluster read_cluster(const YAML::Node& m, const std::string& p) {
  Cluster c;
  c.server = string_member(m, "server", p);
  c.certificate_authority = string_member(m, "certificate-authority", p);
  c.certificate_authority_data = string_member(m, "certificate-authority-data", p);
  c.tls_server_name = string_member(m, "tls-server-name", p);
  c.proxy_url = string_member(m, "proxy-url", p);
  c.insecure_skip_tls_verify = bool_member(m, "insecure-skip-tls-verify", p);
  c.disable_compression = bool_member(m, "disable-compression", p);
  c.extensions = json_member(m, "extensions", p, true);
  return c;
}

ExecConfig read_exec(const YAML::Node& m, const std::string& p) {
  ExecConfig e;
  e.api_version = text_member(m, "apiVersion", p);
  e.command = text_member(m, "command", p);
  std::vector<YAML::Node> args = list_member(m, "args", p);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A null item is refused rather than dropped, because dropping it would shift the arguments
    // after it. For the first user, "args: [~]" fails at users[0].user.exec.args[0] with "expected
    // a string, found nothing".
    if (!args[i].IsScalar()) wrong_shape(item_path(join(p, "args"), i), args[i], "a string");
    e.args.push_back(args[i].Scalar());
  }
  std::vector<YAML::Node> env = list_member(m, "env", p);
  for (std::size_t i = 0; i < env.size(); ++i) {
    const std::string ep = item_path(join(p, "env"), i);
    require_map(env[i], ep);
    e.env.push_back(ExecEnvVar{text_member(env[i], "name", ep), text_member(env[i], "value", ep)});
  }
  e.provide_cluster_info = bool_member(m, "provideClusterInfo", p);
  e.interactive_mode = text_member(m, "interactiveMode", p);
  e.install_hint = text_member(m, "installHint", p);
  return e;
}

// Collects every credential that is stated without choosing between them; several may be set at
// once, for example a token and a client certificate.
AuthInfo read_user(const YAML::Node& m, const std::string& p) {
  AuthInfo u;
  u.client_certificate = string_member(m, "client-certificate", p);
  u.client_certificate_data = string_member(m, "client-certificate-data", p);
  u.client_key = string_member(m, "client-key", p);
  u.client_key_data = string_member(m, "client-key-data", p);
  u.token = string_member(m, "token", p);
  u.token_file = string_member(m, "tokenFile", p);
  u.username = string_member(m, "username", p);
  u.password = string_member(m, "password", p);
  if (auto exec = map_member(m, "exec", p)) u.exec = read_exec(*exec, join(p, "exec"));
  if (auto provider = map_member(m, "auth-provider", p)) {
    const std::string pp = join(p, "auth-provider");
    u.auth_provider =
        AuthProvider{text_member(*provider, "name", pp), json_member(*provider, "config", pp, false)};
  }
  return u;
}

Context read_context(const YAML::Node& m, const std::string& p) {
  Context c;
  c.cluster = text_member(m, "cluster", p);
  c.user = text_member(m, "user", p);
  // Kept optional, unlike cluster and user, so that a namespace left out can be told from one
  // written as "".
  c.ns = string_member(m, "namespace", p);
  c.extensions = json_member(m, "extensions", p, true);
  return c;
}

Kubeconfig read_document(const YAML::Node& doc) {
  Kubeconfig k;
  // A document that is empty or holds only comments gives a Kubeconfig with nothing set, which
  // changes nothing when merged.
  if (!doc.IsDefined() || doc.IsNull()) return k;
  require_map(doc, "kubeconfig");
  k.kind = nonempty_member(doc, "kind", "");
  k.api_version = nonempty_member(doc, "apiVersion", "");
  k.preferences = json_member(doc, "preferences", "", false);
  k.current_context = nonempty_member(doc, "current-context", "");
  k.extensions = json_member(doc, "extensions", "", true);

  // A name twice in one document is an error, as it is for kubectl.
  std::set<std::string, std::less<>> seen;
  // Holds `seen` by reference, so the set must be cleared before each further list. An item
  // without a name is recorded as "", so two nameless items in one list also clash.
  auto check_unique = [&](std::string_view list, const std::string& name, const YAML::Node& item,
                          std::size_t i) {
    if (!seen.insert(name).second) {
      throw ShapeError{where(item_path(list, i), item) + ": duplicate name \"" + name + "\" in " +
                       std::string(list)};
    }
  };
  auto items = list_member(doc, "clusters", "");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string p = item_path("clusters", i);
    require_map(items[i], p);
    NamedCluster named{text_member(items[i], "name", p), std::nullopt};
    check_unique("clusters", named.name, items[i], i);
    // The body is optional: "- name: x" alone is kept with no cluster, and its name still counts
    // when duplicates are looked for and when files are merged.
    if (auto body = map_member(items[i], "cluster", p))
      named.cluster = read_cluster(*body, join(p, "cluster"));
    k.clusters.push_back(std::move(named));
  }
  // Names are unique per list only: a cluster and a user may both be called "dev".
  seen.clear();
  items = list_member(doc, "users", "");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string p = item_path("users", i);
    require_map(items[i], p);
    NamedAuthInfo named{text_member(items[i], "name", p), std::nullopt};
    check_unique("users", named.name, items[i], i);
    if (auto body = map_member(items[i], "user", p)) named.user = read_user(*body, join(p, "user"));
    k.users.push_back(std::move(named));
  }
  seen.clear();
  items = list_member(doc, "contexts", "");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string p = item_path("contexts", i);
    require_map(items[i], p);
    NamedContext named{text_member(items[i], "name", p), std::nullopt};
    check_unique("contexts", named.name, items[i], i);
    if (auto body = map_member(items[i], "context", p))
      named.context = read_context(*body, join(p, "context"));
    k.contexts.push_back(std::move(named));
  }
  return k;
}

// "yaml-cpp: error at line 2, column 3: ..." without the library's own prefix.
std::string yaml_message(const YAML::Exception& e) {
  std::string_view m = e.what();
  constexpr std::string_view kPrefix = "yaml-cpp: ";
  if (m.substr(0, kPrefix.size()) == kPrefix) m.remove_prefix(kPrefix.size());
  return std::string(m);
}

// Decides whether a side of a merge has something to keep: null, {} and [] do not count.
bool has_value(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_object()) return !v.get_object().empty();
  if (v.is_array()) return !v.get_array().empty();
  return true;
}

template <class Named>
void append_new(std::vector<Named>& into, const std::vector<Named>& from) {
  std::set<std::string, std::less<>> names;
  for (const Named& n : into) names.insert(n.name);
  for (const Named& n : from) {
    if (names.insert(n.name).second) into.push_back(n);
  }
}

void make_absolute(std::optional<std::string>& path, const fs::path& dir) {
  // An empty path is left alone, since joining it would turn it into the directory itself.
  // Normalizing works on the text and does not follow symlinks: "../pki/ca.crt" against
  // /home/u/.kube becomes /home/u/pki/ca.crt.
  if (path && !path->empty() && fs::path(*path).is_relative())
    *path = (dir / *path).lexically_normal().string();
}

// The whole content of a regular file (a directory is an error, not an empty text).
Result<std::string> read_whole(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(std::generic_category().message(errno));
  std::string text;
  int err = 0;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  char buf[16384];
  // Skipped when the check above failed. A read cut short by a signal is repeated; zero bytes mean
  // the end of the file.
  while (err == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The error was saved in `err` because close may overwrite errno. Text read before a failure is
  // discarded, so a partial file is never parsed.
  if (err != 0) return error(std::generic_category().message(err));
  return text;
}

}  // namespace

// Returns a pointer into the vector, so it becomes invalid when entries are added to or removed
// from `clusters`, or the Kubeconfig goes away. The same holds for the two lookups below.
const NamedCluster* Kubeconfig::find_cluster(std::string_view name) const {
  for (const NamedCluster& c : clusters) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const NamedAuthInfo* Kubeconfig::find_user(std::string_view name) const {
  for (const NamedAuthInfo& u : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

const NamedContext* Kubeconfig::find_context(std::string_view name) const {
  for (const NamedContext& c : contexts) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<Kubeconfig> parse_kubeconfig(std::string_view yaml) {
  try {
    std::vector<YAML::Node> docs = util::load_yaml_documents(yaml);
    std::optional<Kubeconfig> merged;
    for (const YAML::Node& doc : docs) {
      Kubeconfig k = read_document(doc);
      if (!merged) {
        merged = std::move(k);
        continue;
      }
      // The documents read so far are passed as the first argument, which is the side that wins.
      // Two documents with different kinds fail here.
      Result<Kubeconfig> m = merge_kubeconfigs(std::move(*merged), k);
      if (!m) return std::move(m).error();
      merged = std::move(m).value();
    }
    // A text without any document is not an error; it gives an empty Kubeconfig.
    return merged ? std::move(*merged) : Kubeconfig{};
  } catch (const ShapeError& e) {
    return error(e.message);
  } catch (const YAML::Exception& e) {
    return error(yaml_message(e));
  }
}

Result<Kubeconfig> read_kubeconfig_file(const fs::path& file) {
  Result<std::string> text = read_whole(file);
  if (!text) return wrap("read " + file.string(), text.error());
  Result<Kubeconfig> parsed = parse_kubeconfig(*text);
  if (!parsed) return wrap(file.string(), parsed.error());

  // Must happen per file and before merging, because a merged entry no longer tells which
  // directory it came from. The file's own path is made absolute first, so later changes of the
  // working directory do not matter.
  std::error_code ec;
  fs::path dir = fs::absolute(file, ec).parent_path();
  if (ec) dir = file.parent_path();
  for (NamedCluster& c : parsed->clusters) {
    if (c.cluster) make_absolute(c.cluster->certificate_authority, dir);
  }
  for (NamedAuthInfo& u : parsed->users) {
    if (!u.user) continue;
    make_absolute(u.user->client_certificate, dir);
    make_absolute(u.user->client_key, dir);
    make_absolute(u.user->token_file, dir);
    // A bare command name is looked up on PATH; only one with a "/" is a file path.
    if (u.user->exec && u.user->exec->command.find('/') != std::string::npos) {
      // make_absolute works on an optional, so the command goes through a temporary one. In
      // /home/u/.kube/config, "./bin/login" becomes /home/u/.kube/bin/login; the arguments are
      // left as written.
      std::optional<std::string> command = u.user->exec->command;
      make_absolute(command, dir);
      u.user->exec->command = *command;
    }
  }
  return parsed;
}

Result<Kubeconfig> read_default_kubeconfig() {
  const char* env = std::getenv("KUBECONFIG");
  // A variable that is set but empty is treated like one that is not set.
  if (env == nullptr || *env == '\0') {
    const fs::path home = util::user_home();
    if (home.empty()) return error("no kubeconfig: no home directory");
    // Here a missing file is an error, whereas in a KUBECONFIG list it is passed over.
    return read_kubeconfig_file(home / ".kube" / "config");
  }
  std::optional<Kubeconfig> merged;
  std::string_view list = env;
  while (true) {
    std::size_t colon = list.find(':');
    // With no colon left, `colon` is npos and substr takes the whole rest. "a::b" gives "a", an
    // empty entry that is skipped, and "b".
    std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) {
      fs::path file{std::string(entry)};
      struct stat st {};
      // Missing files are skipped; anything else that exists must read and parse.
      if (::stat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        Result<Kubeconfig> k = read_kubeconfig_file(file);
        if (!k) return std::move(k).error();
        if (!merged) {
          merged = std::move(k).value();
        } else {
          Result<Kubeconfig> m = merge_kubeconfigs(std::move(*merged), *k);
          if (!m) return wrap(file.string(), m.error());
          merged = std::move(m).value();
        }
      }
    }
    // Tested after the entry is handled, so that the last one, which has no colon behind it, is
    // not lost.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  // Also reached when the list holds nothing but colons. Once the variable is non-empty, the file
  // in the home directory is not tried.
  if (!merged) return error(std::string("no kubeconfig: none of the files in KUBECONFIG exists: ") + env);
  return std::move(*merged);
}

Result<Kubeconfig> merge_kubeconfigs(Kubeconfig a, const Kubeconfig& b) {
  // Conflicts are checked before anything is copied. A side that states no kind agrees with any
  // kind, and the same goes for apiVersion.
  if (a.kind && b.kind && *a.kind != *b.kind) {
    return error("conflicting kind: \"" + *a.kind + "\" and \"" + *b.kind + "\"");
  }
  if (a.api_version && b.api_version && *a.api_version != *b.api_version) {
    return error("conflicting apiVersion: \"" + *a.api_version + "\" and \"" + *b.api_version + "\"");
  }
  if (!a.kind) a.kind = b.kind;
  if (!a.api_version) a.api_version = b.api_version;
  // kubectl writes "preferences: {}" into every file: an empty map is as good as none.
  if (!has_value(a.preferences)) a.preferences = b.preferences;
  // An empty current-context was already read as unset, so a file with `current-context: ""` lets
  // a later file supply it.
  if (!a.current_context) a.current_context = b.current_context;
  if (!has_value(a.extensions)) a.extensions = b.extensions;
  append_new(a.clusters, b.clusters);
  append_new(a.users, b.users);
  append_new(a.contexts, b.contexts);
  return a;
}

}  // namespace tolvane::kube
