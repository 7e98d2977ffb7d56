/*
 * Keeps each cached value in its own file, named by a hash so that any key text gives a legal file
 * name. CacheStore::set renders an Entry to JSON and puts it in place through a temporary file;
 * get reads the file back and lets parse_entry reject a wrong shape. One mutex covers the file
 * work, while hashing and rendering happen before it is taken.
 */
#include "state/cache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "state/paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tolvane::cache {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::int64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; there is no sensible file name then.
    throw std::runtime_error("sha-256 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f becomes "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

fs::path cache_dir() { return paths::state_dir() / "cache"; }

fs::path cache_path(std::string_view key) { return cache_dir() / sha256_hex(util::trim(key)); }

std::string render_entry(const Entry& entry) {
  std::string out = "{\"value\":";
  // Serializing adds the quotes and escapes, so quotes or line feeds in the value cannot break the
  // entry.
  out += json::serialize(json::string_view(entry.value.data(), entry.value.size()));
  out += ",\"refreshedAt\":";
  out += std::to_string(entry.refreshed_at);
  out += '}';
  return out;
}

std::optional<Entry> parse_entry(std::string_view text) {
  if (!util::is_utf8(text)) return std::nullopt;
  std::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::object& obj = doc.get_object();
  const json::value* value = obj.if_contains("value");
  const json::value* refreshed = obj.if_contains("refreshedAt");
  // Integers that fit 64 signed bits parse as int64; anything else (a fraction, an exponent,
  // a larger number) is not a time stamp.
  if (!value || !value->is_string() || !refreshed || !refreshed->is_int64()) return std::nullopt;
  return Entry{std::string(value->get_string()), refreshed->get_int64()};
}

std::optional<Entry> CacheStore::get(std::string_view key) {
  // Blank keys all trim to the same empty text and would otherwise share one file.
  if (util::trim(key).empty()) return std::nullopt;
  fs::path file = cache_path(key);
  std::lock_guard lock(mu_);
  std::optional<std::string> text = util::read_file(file);
  // An unreadable file and a malformed one both look like a miss to the caller.
  if (!text) return std::nullopt;
  return parse_entry(*text);
}

SetResult CacheStore::set(std::string_view key, std::string_view value) {
  // written stays false until the replacement succeeds, so each early return reports the time
  // alone.
  SetResult result{now_millis(), false};
  // A value that is not UTF-8 would make an entry that never reads back.
  if (util::trim(key).empty() || !util::is_utf8(value)) return result;
  fs::path file = cache_path(key);
  std::string text = render_entry(Entry{std::string(value), result.refreshed_at});

  std::lock_guard lock(mu_);
  std::error_code ec;
  // A directory that already exists is no error here, so this can run on each write.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return result;
  fs::path temp = file;
  // The temporary name is fixed per key; without the lock, two writers of one key could mix their
  // text in it.
  temp += ".tmp";
  result.written = util::replace_file(file, temp, text) == 0;
  return result;
}

bool CacheStore::remove(std::string_view key) {
  if (util::trim(key).empty()) return false;
  fs::path file = cache_path(key);
  std::lock_guard lock(mu_);
  return ::unlink(file.c_str()) == 0;
}

}  // namespace tolvane::cache
