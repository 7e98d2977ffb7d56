/*
 * Builds the registry of clusters from files at start, answers lookups from memory, and writes
 * files when a connector or kubeconfig is added or removed. Loading merges the user's kubeconfig
 * with the imported ones first, then adds the connector records under prefixed keys, so both kinds
 * share one space of context names. After that the maps are read and changed under mutex_, while
 * the adding and removing methods also hold files_mutex_ around their file work. Where both are
 * needed, files_mutex_ is taken first; the reverse order could deadlock. API clients are built on
 * demand from a copy of the merged kubeconfig and then cached.
 */
#include "state/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "state/paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tolvane::cluster {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Turns an errno value into an Error carrying the system's text for it; call it only for a nonzero
// value, since 0 is not a failure.
Error os_error(int err) { return error(std::generic_category().message(err)); }

// The length of the UTF-8 character at s[i]; 1 for a byte that does not start a well-formed
// one, so that every byte of a broken sequence counts as a character of its own.
std::size_t char_length(std::string_view s, std::size_t i) {
  // Plain char may be signed, which would make every byte from 0x80 up negative and fail the range
  // tests below.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = byte(i);
  // The lead byte alone gives the expected length: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4. The
  // bytes 0xc0, 0xc1 and 0xf5 to 0xff never start well-formed UTF-8, and continuation bytes start
  // nothing, so they fall through to 1.
  std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 1;
  // A sequence cut off by the end of the text counts byte by byte, so the caller's index never
  // passes the end.
  if (len == 1 || i + len > s.size()) return 1;
  // The lead byte only promises a length; the whole slice must be valid before its bytes are
  // skipped together.
  return util::is_utf8(s.substr(i, len)) ? len : 1;
}

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

// The caller trims the name first, so that "a" and " a " give the one key "connector:a".
std::string connector_key(std::string_view trimmed_name) {
  std::string key(kConnectorPrefix);
  key.append(trimmed_name);
  return key;
}

// The record file a connector's record maps to.
std::string record_file_name(const PersistedConnector& c) { return connector_slug(c.name) + ".json"; }

// Returns a view into the same text, so the result lives no longer than what was passed in. Text
// made only of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Two-space indentation, one member per line, members in a fixed order, no final line end.
Result<std::string> render_record(const PersistedConnector& c) {
  // Pointers to the fields avoid copying the secrets, and the order of this table is the order of
  // the members in the file.
  const std::pair<const char*, const std::string*> texts[] = {{"name", &c.name},
                                                              {"baseUrl", &c.base_url},
                                                              {"apiKey", &c.api_key},
                                                              {"authToken", &c.auth_token},
                                                              {"writeKey", &c.write_key}};
  std::string out = "{\n";
  for (const auto& [key, value] : texts) {
    // The JSON writer would pass broken bytes through and leave a file no reader accepts.
    if (!util::is_utf8(*value)) return error(std::string("\"") + key + "\" is not valid UTF-8");
    // The serializer adds the quotes around the value and escapes what JSON requires, so a quote
    // or line feed in a name cannot break the record.
    out.append("  \"").append(key).append("\": ").append(json::serialize(json::string_view(*value)));
    out.append(",\n");
  }
  // Each text member above ends in a comma because this one always follows; it must stay last, and
  // a member added after it needs a comma here.
  out.append("  \"readOnly\": ").append(c.read_only ? "true" : "false").append("\n}");
  return out;
}

// A connector record, or nothing when it is unreadable: not a JSON object, "name" or
// "baseUrl" missing, or a known member of the wrong type (null included).
std::optional<PersistedConnector> parse_record(std::string_view text) {
  // With an error code the parser reports bad JSON through ec instead of throwing, which lets load
  // skip a broken record and go on.
  std::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::object& o = doc.get_object();
  PersistedConnector c;
  // The same five member names as in render_record; a name changed in one table only would make
  // saved records lose that field or be rejected on the next load.
  const std::pair<const char*, std::string*> texts[] = {{"name", &c.name},
                                                        {"baseUrl", &c.base_url},
                                                        {"apiKey", &c.api_key},
                                                        {"authToken", &c.auth_token},
                                                        {"writeKey", &c.write_key}};
  for (const auto& [key, field] : texts) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr) {
      // The field's address tells which member is missing: without a name or a base URL the record
      // is useless, while an absent key or token just stays empty.
      if (field == &c.name || field == &c.base_url) return std::nullopt;
      continue;
    }
    if (!v->is_string()) return std::nullopt;
    *field = std::string(v->get_string());
  }
  // An absent flag leaves the default, false, so records without the member still load.
  if (const json::value* v = o.if_contains("readOnly")) {
    if (!v->is_bool()) return std::nullopt;
    c.read_only = v->get_bool();
  }
  // Members with other names are ignored and do not make a record unreadable. Blank values pass
  // here; load rejects a blank name or base URL itself.
  return c;
}

// Replaces the file whole through "<name>.tmp" beside it, so that a crash leaves the old
// record or the new one. The file is exactly 0600 from its first byte on: a secret never
// sits in a file others can read.
Outcome write_private_file(const fs::path& file, std::string_view text) {
  fs::path temp = file;
  // The += operator appends to the file name, where /= would add a path component: "a-b.json"
  // becomes "a-b.json.tmp". Its extension is then ".tmp", so a leftover is never picked up by
  // listed_files.
  temp += ".tmp";
  if (int err = util::replace_file(file, temp, text, mode_t{0600}); err != 0) return os_error(err);
  return {};
}

// The files of a directory whose extension is exactly `extension` (".yaml" or ".json"),
// sorted by file name so that which of two clashing files wins does not depend on the
// platform's listing order. A directory that cannot be listed gives nothing.
std::vector<fs::path> listed_files(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Both the constructor and increment report through ec, so nothing throws; an error part way
  // through ends the loop with the files found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A name that is only ".yaml" has no extension: fs::path treats it as a hidden stem.
    if (it->path().extension() == extension) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

// Records `file` for each context of `imported` that `merged` does not define yet: a merge
// keeps the first definition of a name.
void note_imported_contexts(const kube::Kubeconfig& merged, const kube::Kubeconfig& imported,
                            const fs::path& file, std::map<std::string, fs::path, std::less<>>& files) {
  // Must run before `merged` is replaced by the merge result, in which the imported contexts would
  // already be found and none recorded. For a name repeated within one file, emplace keeps the
  // existing entry.
  for (const kube::NamedContext& c : imported.contexts) {
    if (merged.find_context(c.name) == nullptr) files.emplace(c.name, file);
  }
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    // Explicit ranges keep the result independent of the locale, which isalnum would not.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // A replaced character gives one "-" however many bytes it has: "a é" becomes "a--", with one
    // for the space and one for the two-byte letter. Runs are not collapsed, so different names
    // can share a result, as "a b" and "a-b" do.
    out.push_back(keep ? c : '-');
    i += char_length(name, i);
  }
  return out;
}

std::string connector_slug(std::string_view name, std::optional<std::string_view> fallback) {
  // Blankness is tested on the trimmed name, but the name is used as given: "  " moves on to the
  // fallback, while " a" becomes "-a". The fallback is not tested for blankness, so an empty one
  // reaches the last check below.
  std::string_view source = !is_blank(name) ? name : fallback ? *fallback : std::string_view("imported");
  std::string slug = sanitize_name(source);
  return slug.empty() ? std::string("imported") : slug;
}

// current_ is initialised from the member and not from the parameter, which has been moved from by
// then. This relies on kubeconfig_ being declared before current_ in the class.
ClusterRegistry::ClusterRegistry(kube::Kubeconfig kubeconfig)
    : kubeconfig_(std::move(kubeconfig)), current_(kubeconfig_.current_context) {}

std::shared_ptr<ClusterRegistry> ClusterRegistry::load() {
  Result<kube::Kubeconfig> user_config = kube::read_default_kubeconfig();
  // A user kubeconfig that cannot be read counts as an empty one, so imported contexts and
  // connectors still load.
  kube::Kubeconfig merged = user_config ? std::move(user_config).value() : kube::Kubeconfig{};

  std::map<std::string, fs::path, std::less<>> imported_files;
  // The user's config is the base and the files follow in name order, so on a clash the user's
  // definition stands, then that of the earlier file name.
  for (const fs::path& file : listed_files(paths::kubeconfigs_dir(), ".yaml")) {
    std::optional<std::string> text = util::read_file(file);
    if (!text || !util::is_utf8(*text)) continue;
    Result<kube::Kubeconfig> imported = kube::parse_kubeconfig(*text);
    if (!imported) continue;
    // The merge goes into a separate result, so a file that cannot be merged leaves what was
    // gathered before it unchanged.
    Result<kube::Kubeconfig> next = kube::merge_kubeconfigs(merged, *imported);
    if (!next) continue;
    note_imported_contexts(merged, *imported, file, imported_files);
    merged = std::move(next).value();
  }

  auto registry = std::make_shared<ClusterRegistry>(std::move(merged));
  // No lock is needed while filling the maps, since no other thread has the registry before it is
  // returned.
  registry->imported_files_ = std::move(imported_files);

  for (const fs::path& file : listed_files(paths::connectors_dir(), ".json")) {
    std::optional<std::string> text = util::read_file(file);
    if (!text || !util::is_utf8(*text)) continue;
    std::optional<PersistedConnector> record = parse_record(*text);
    if (!record || is_blank(record->name) || is_blank(record->base_url)) continue;
    // The stripped view points into base_url itself, so a new string is made from it before the
    // field is overwritten.
    record->base_url = std::string(without_trailing_slashes(record->base_url));
    std::string key = connector_key(util::trim(record->name));
    // For two records with the same trimmed name the later file name wins, the opposite of the
    // kubeconfig merge above.
    registry->connectors_.insert_or_assign(std::move(key), std::move(*record));
  }
  return registry;
}

std::vector<ClusterEntry> ClusterRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ClusterEntry> rows;
  rows.reserve(kubeconfig_.contexts.size() + connectors_.size());
  // Kubeconfig rows come first, in the order of the merged config; connector rows follow, sorted
  // by key because they come from a map.
  for (const kube::NamedContext& named : kubeconfig_.contexts) {
    ClusterEntry row;
    row.context = named.name;
    row.ns = "default";
    if (named.context) {
      row.cluster = named.context->cluster;
      row.user = named.context->user;
      if (named.context->ns) row.ns = *named.context->ns;
      // A context may name a cluster that is not defined, or one without a server; the row then
      // keeps an empty server and is still listed.
      const kube::NamedCluster* cluster = kubeconfig_.find_cluster(named.context->cluster);
      if (cluster != nullptr && cluster->cluster && cluster->cluster->server)
        row.server = *cluster->cluster->server;
    }
    // For a kubeconfig context this means that client_for has built and cached a client, not that
    // the server has answered. Connector rows below are always marked connected.
    row.connected = clients_.count(named.name) != 0;
    row.current = current_ && *current_ == named.name;
    rows.push_back(std::move(row));
  }
  for (const auto& [key, record] : connectors_) {
    ClusterEntry row;
    row.context = key;
    row.cluster = record.name;
    row.server = record.base_url;
    row.ns = "default";
    row.user = "connector";
    row.connected = true;
    row.current = current_ && *current_ == key;
    row.is_connector = true;
    row.read_only = record.read_only;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> ClusterRegistry::current_context() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Result<std::string> ClusterRegistry::resolve_context(std::string_view requested) const {
  // A requested name is passed through without a check that it exists; callers find that out at
  // their own lookup.
  if (!requested.empty()) return std::string(requested);
  std::lock_guard lock(mutex_);
  if (current_) return *current_;
  return error("no current context set");
}

std::optional<PersistedConnector> ClusterRegistry::connector_for(std::string_view context) const {
  // Names without the prefix cannot be connector keys, so they are turned away without taking the
  // lock.
  if (context.substr(0, kConnectorPrefix.size()) != kConnectorPrefix) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = connectors_.find(context);
  if (it == connectors_.end()) return std::nullopt;
  // Hands out a copy, so the caller can use the record after the lock is released and while others
  // change or remove it.
  return it->second;
}

bool ClusterRegistry::read_only_for(std::string_view context) const {
  std::optional<PersistedConnector> record = connector_for(context);
  // Gives false for kubeconfig contexts and unknown names as well, since neither has a connector
  // record.
  return record && record->read_only;
}

std::optional<KubeconfigOrigin> ClusterRegistry::kubeconfig_origin(std::string_view context) const {
  std::lock_guard lock(mutex_);
  // Separates two cases the caller sees differently: an unknown name gives nothing, while a
  // context from the user's own config gives an origin with no file.
  if (kubeconfig_.find_context(context) == nullptr) return std::nullopt;
  KubeconfigOrigin origin;
  if (auto it = imported_files_.find(context); it != imported_files_.end()) origin.imported_file = it->second;
  return origin;
}

Outcome ClusterRegistry::set_current_context(std::string_view context) {
  std::lock_guard lock(mutex_);
  // Accepts either kind of context; an unknown name leaves the current one as it was. The choice
  // lives in memory and is not written to any file.
  if (kubeconfig_.find_context(context) == nullptr && connectors_.find(context) == connectors_.end()) {
    return error("no such context: " + std::string(context));
  }
  current_ = std::string(context);
  return {};
}

void ClusterRegistry::set_connector_read_only(std::string_view context, bool read_only) {
  std::lock_guard lock(mutex_);
  // Changes only the copy in memory, so the next load takes the flag from the record file again.
  // An unknown name is ignored.
  if (auto it = connectors_.find(context); it != connectors_.end()) it->second.read_only = read_only;
}

Result<std::string> ClusterRegistry::add_connector(std::string_view name, std::string_view url,
                                                   std::string_view api_key, std::string_view auth_token,
                                                   std::string_view write_key, bool read_only) {
  PersistedConnector record;
  record.name = std::string(util::trim(name));
  if (record.name.empty()) return error("connector name is required");
  record.base_url = std::string(without_trailing_slashes(util::trim(url)));
  if (record.base_url.empty()) return error("connector url is required");
  record.api_key = std::string(util::trim(api_key));
  record.auth_token = std::string(util::trim(auth_token));
  record.write_key = std::string(util::trim(write_key));
  record.read_only = read_only;

  Result<fs::path> dir = paths::ensure_private_dir(paths::connectors_dir());
  if (!dir) return wrap("create connectors dir", dir.error());
  const std::string file_name = record_file_name(record);
  Result<std::string> text = render_record(record);
  if (!text) return wrap("serialize connector", text.error());
  std::string key = connector_key(record.name);

  // Held to the end of the method, so no other add or remove can change which record owns the file
  // between the check, the write and the registration.
  std::lock_guard files(files_mutex_);
  {
    // Two names with one slug ("a b", "a-b") would share a record file and overwrite each
    // other's record; the later one is refused instead. The same name again replaces it.
    std::lock_guard lock(mutex_);
    // Compares the file names the records map to, since different names can have one slug. The
    // same key is skipped so that a connector can be replaced by a new version of itself.
    for (const auto& [other_key, other] : connectors_) {
      if (other_key != key && record_file_name(other) == file_name) {
        return error("connector name \"" + record.name + "\" clashes with connector \"" + other.name +
                     "\": both would be stored as " + file_name);
      }
    }
  }
  // The file is written before the map changes, so a failed write leaves the registered connectors
  // as they were. mutex_ is free meanwhile, so readers do not wait for the disk.
  if (Outcome written = write_private_file(*dir / file_name, *text); !written) {
    return wrap("write connector", written.error());
  }
  std::lock_guard lock(mutex_);
  connectors_.insert_or_assign(key, std::move(record));
  return key;
}

Outcome ClusterRegistry::remove_connector(std::string_view context) {
  std::lock_guard files(files_mutex_);
  std::string file_name;
  bool file_still_used = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connectors_.find(context);
    if (it == connectors_.end()) return error("no such connector cluster: " + std::string(context));
    // Taken before the erase, which destroys the record the name is computed from.
    file_name = record_file_name(it->second);
    connectors_.erase(it);
    // The removed connector must not stay current; the choice falls back to the kubeconfig's own
    // current context, which may be none.
    if (current_ && *current_ == context) current_ = kubeconfig_.current_context;
    // Runs after the erase, so the removed record does not count as a user of its own file.
    for (const auto& [key, other] : connectors_) {
      file_still_used = file_still_used || record_file_name(other) == file_name;
    }
  }
  // A record loaded from another file may map to the same file name: that file is its.
  if (!file_still_used) ::unlink((paths::connectors_dir() / file_name).c_str());
  return {};
}

Result<std::vector<std::string>> ClusterRegistry::add_kubeconfig(std::string_view yaml,
                                                                 std::string_view name) {
  Result<kube::Kubeconfig> parsed = kube::parse_kubeconfig(yaml);
  if (!parsed) return wrap("invalid kubeconfig", parsed.error());
  std::vector<std::string> names;
  for (const kube::NamedContext& c : parsed->contexts) names.push_back(c.name);
  // Checked before anything is written, so a config without contexts leaves no file. It also
  // ensures that names.front() below exists.
  if (names.empty()) return error("kubeconfig contains no contexts");

  Result<fs::path> dir = paths::ensure_private_dir(paths::kubeconfigs_dir());
  if (!dir) return wrap("create kubeconfigs dir", dir.error());
  // With a blank name the file is called after the first context: "dev/eu" gives "dev-eu.yaml".
  const fs::path file = *dir / (connector_slug(name, std::string_view(names.front())) + ".yaml");
  std::lock_guard files(files_mutex_);  // one writer per file and its temporary file
  if (Outcome written = write_private_file(file, yaml); !written)
    return wrap("write kubeconfig", written.error());

  std::lock_guard lock(mutex_);
  // Merges into the registry's present config, whose definitions come first; the returned names
  // list all contexts of the new file, including those already defined elsewhere.
  Result<kube::Kubeconfig> merged = kube::merge_kubeconfigs(kubeconfig_, *parsed);
  if (!merged) return wrap("merge kubeconfig", merged.error());
  // An import supplies a current context only when none is set; it never replaces the user's
  // choice.
  if (!current_ && merged->current_context) current_ = merged->current_context;
  note_imported_contexts(kubeconfig_, *parsed, file, imported_files_);
  kubeconfig_ = std::move(merged).value();
  return names;
}

// Takes the name by value so that the coroutine owns it and does not depend on the caller's
// string. Only kubeconfig contexts get a client: a connector key is in neither map searched here
// and ends as "no such context".
Task<Result<kube::Client>> ClusterRegistry::client_for(std::string context) {
  Result<std::string> resolved = resolve_context(context);
  if (!resolved) co_return std::move(resolved).error();
  const std::string name = std::move(resolved).value();

  std::optional<kube::Client> cached;
  std::optional<kube::Kubeconfig> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (auto it = clients_.find(name); it != clients_.end()) {
      cached = it->second;
    } else if (kubeconfig_.find_context(name) != nullptr) {
      // The build below may read files; it works on a copy so the lock is not held meanwhile.
      snapshot = kubeconfig_;
    }
  }
  if (cached) co_return std::move(*cached);
  if (!snapshot) {
    Error missing = error("no such context: " + name);
    co_return missing;
  }

  Result<kube::Config> config = kube::config_for_context(*snapshot, name);
  if (!config) {
    Error failed = error("build config for context " + name + ": " + config.error().message);
    co_return failed;
  }
  Result<kube::Client> client = kube::Client::create(std::move(config).value());
  if (!client) {
    Error failed = error("build client for context " + name + ": " + client.error().message);
    co_return failed;
  }
  {
    std::lock_guard lock(mutex_);
    // Two callers that miss the cache together each build a client; both results work for their
    // caller and the later one stays cached. Failures return earlier and are not cached, so the
    // next call tries again.
    clients_.insert_or_assign(name, *client);
  }
  co_return client;
}

}  // namespace tolvane::cluster
