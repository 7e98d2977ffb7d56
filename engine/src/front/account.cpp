/*
 * Trades an OAuth key for an auth token and principal, and fetches the engine's TLS certificate
 * pair and stores it on disk. Endpoint URLs are derived from a base that auth_origin cuts down to
 * scheme, host and port: a hand-written URL parser does this, and plain suffix trimming takes over
 * when it gives up. Replies are JSON whose members are looked up under several alternative names,
 * and a fetched pair is written only after the TLS checks accept it. Failures travel as AuthError
 * values, either rejected or network.
 */
#include "front/account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "front/tls.h"
#include "http/client.h"
#include "state/paths.h"
#include "util/base64.h"
#include "util/text.h"

namespace tolvane::front::account {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

// Replies larger than this are not read (an exchange reply or a certificate pair is a few KiB).
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// An unset variable and one that is not UTF-8 look the same to callers, which then take their
// default.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- origin, after the WHATWG URL Standard ----

// Parsing failed, or the URL has no host: the caller falls back to plain text rules.
using Host = std::optional<std::string>;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool forbidden_host_char(unsigned char c) {
  // The length is given because the list starts with a NUL, at which a plain C string would end.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A '%' without two hex digits after it is kept as it stands: "%41" becomes "A", while "%4" and
// "%zz" pass through. The output is not decoded again, so "%2541" ends as "%41".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-"0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A lone "0" stays decimal, "010" is 8, "08" fails because 8 is no octal digit, and "0x" with
  // nothing after it counts as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // saturate: already too large
  }
  return n;
}

// Gives at least one part, even for empty text, so callers may use back(). A trailing dot adds an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Decides whether special_host must read the name as IPv4. One trailing dot is ignored. An
// all-digit last part counts even if it is no valid number, so "a.08" goes on to parse_ipv4 and
// fails there instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// The dotted-decimal form, or nullopt when the host is not a valid IPv4 address.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier ones leave, so its bound depends on the count.
  // "127.1" has two parts: the last must be below 1 << 24, and 127 << 24 plus 1 prints as
  // 127.0.0.1. A single part may use all 32 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// "[...]" with the longest run of zero pieces compressed and lower-case hex.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // Starting at length 1 leaves a lone zero piece uncompressed, and the strict comparison below
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so only a run at the start needs
      // both. 1:0:0:0:0:0:0:1 writes "1:", then ":", skips to piece 7 and ends as "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

enum class HostParse { ok, failure, unsupported };

// The serialised host of a special URL. Non-ASCII names would need IDNA mapping, which is
// not carried here; they count as unparsed.
HostParse special_host(std::string_view input, std::string& out) {
  if (input.empty()) return HostParse::failure;
  if (input.front() == '[') {
    if (input.back() != ']') return HostParse::failure;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return HostParse::failure;
    out = *v6;
    return HostParse::ok;
  }
  // Decoding comes before the checks, so an escaped character is judged like a plain one:
  // "ex%41mple.com" becomes "example.com", and "%2F" is refused as a slash. A '%' still left after
  // decoding is refused too.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return HostParse::unsupported;
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return HostParse::failure;
    c = ascii_lower(c);
  }
  if (domain.empty()) return HostParse::failure;
  // A name that ends in a number is never kept as a name: either it is an IPv4 address or the host
  // fails.
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return HostParse::failure;
    out = *v4;
    return HostParse::ok;
  }
  out = std::move(domain);
  return HostParse::ok;
}

// The host of a non-special URL, kept as written apart from percent-encoding.
HostParse opaque_host(std::string_view input, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return HostParse::failure;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return HostParse::failure;
    out = *v6;
    return HostParse::ok;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned char c : input) {
    // The forbidden test runs before the encoding, so a space fails, whereas a byte such as 0xC3
    // becomes "%C3". Case is kept, and a '%' already there is not escaped again.
    if (forbidden_host_char(c)) return HostParse::failure;
    if (c <= 0x1F || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return HostParse::ok;
}

// "scheme://host[:port]" when the text parses as an absolute URL with a non-empty host.
Host whatwg_origin(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  std::size_t colon = 0;
  if (input.empty() || !ascii_alpha(input[0])) return std::nullopt;
  while (colon < input.size() && (ascii_alpha(input[colon]) || ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  // Text such as "example.com/x" ends here for want of a scheme; "localhost:8080" gets past, with
  // "localhost" as its scheme, and fails the slash test below.
  if (colon == input.size() || input[colon] != ':') return std::nullopt;
  std::string scheme = input.substr(0, colon);
  for (char& c : scheme) c = ascii_lower(c);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Special schemes also take a backslash as a slash and, apart from file, accept any number of
  // slashes, even none, so "https:example.com" still has a host. File and all other schemes need
  // two.
  const bool special = is_special(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return std::nullopt;
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);

  if (scheme == "file") {
    std::string host;
    if (special_host(authority, host) != HostParse::ok || host.empty() || host == "localhost") {
      return std::nullopt;
    }
    return "file://" + host;
  }

  // The last '@' ends the user information, so one inside a password does not cut the host short.
  // The user part never reaches the origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  std::size_t split = authority.size();
  // Colons within brackets belong to an IPv6 address, so in "[::1]:8080" the split falls at the
  // colon after the ']'.
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    if (authority[i] == ':' && !bracket) {
      split = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, split);
  std::optional<std::uint32_t> port;
  if (split < authority.size()) {
    std::string_view digits = authority.substr(split + 1);
    if (!std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
    if (!digits.empty()) {
      std::uint32_t p = 0;
      for (char c : digits) {
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at every digit, so p never exceeds 655359 and cannot wrap, however many digits
        // follow.
        if (p > 65535) return std::nullopt;
      }
      port = p;
    }
    if (special && host_text.empty()) return std::nullopt;
  }

  std::string host;
  if ((special ? special_host(host_text, host) : opaque_host(host_text, host)) != HostParse::ok ||
      host.empty()) {
    return std::nullopt;
  }
  std::string origin = scheme + "://" + host;
  if (port && port != default_port(scheme)) origin += ":" + std::to_string(*port);
  return origin;
}

// ---- JSON ----

json::value parse_or_null(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Text that is not JSON becomes null, which field and backend_error treat as having no members.
  return ec ? json::value() : v;
}

}  // namespace

std::string AuthError::display() const { return kind == Network ? "network error: " + message : message; }

std::string oauth_base() {
  if (auto v = env_text("TOLVANE_OAUTH_URL")) return *v;
  return TOLVANE_DEFAULT_OAUTH_URL;
}

// Reduces a base to its origin, dropping any path. Text that does not parse is only trimmed,
// slashes before "/authorize" because a trailing slash would hide that suffix:
// "localhost:8080/authorize/" becomes "localhost:8080".
std::string auth_origin(std::string_view base_url) {
  if (auto origin = whatwg_origin(base_url)) return *origin;
  std::string_view s = base_url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (ends_with(s, "/authorize")) s.remove_suffix(std::string_view("/authorize").size());
  return std::string(s);
}

std::string exchange_endpoint(std::string_view base_url) {
  return auth_origin(base_url) + "/v1/oauth-key/exchange";
}

std::string cert_url() {
  if (auto v = env_text("TOLVANE_CERT_URL")) return *v;
  return auth_origin(oauth_base()) + "/v1/engine/cert";
}

// Keys are tried in the order given; a missing, empty or non-string member moves on to the next.
// The result points into value, so it must be copied before value goes away.
std::optional<std::string_view> field(const json::value& value,
                                      std::initializer_list<std::string_view> keys) {
  const json::object* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = obj->find(key);
    if (it == obj->end()) continue;
    if (const json::string* s = it->value().if_string(); s != nullptr && !s->empty()) {
      return std::string_view(s->data(), s->size());
    }
  }
  return std::nullopt;
}

// Reads "sub" from the payload, the text between the first dot and the second, or the end if there
// is no second. Bad base64url, bad JSON and a missing claim all give nullopt, which lets
// parse_exchange fall back to the reply's own members.
std::optional<std::string> jwt_subject(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto decoded = util::base64url_decode(payload);
  if (!decoded) return std::nullopt;
  boost::system::error_code ec;
  json::value claims = json::parse(*decoded, ec);
  if (ec) return std::nullopt;
  if (auto sub = field(claims, {"sub"})) return std::string(*sub);
  return std::nullopt;
}

// Needs "error" to be an object; a plain string there yields nullopt. Message "key used" with code
// "E7" gives "key used (E7)"; either one alone stands by itself, and an empty string counts as
// missing.
std::optional<std::string> backend_error(std::string_view body) {
  json::value v = parse_or_null(body);
  const json::object* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  auto it = obj->find("error");
  if (it == obj->end()) return std::nullopt;
  std::string message, code;
  if (const json::object* err = it->value().if_object()) {
    if (auto m = err->find("message"); m != err->end() && m->value().is_string()) {
      message = m->value().get_string();
    }
    if (auto c = err->find("code"); c != err->end() && c->value().is_string()) code = c->value().get_string();
  }
  if (!message.empty() && !code.empty()) return message + " (" + code + ")";
  if (!code.empty()) return code;
  if (!message.empty()) return message;
  return std::nullopt;
}

// The principal named in the token wins; the reply's own members are asked only when the token
// gives no subject. token is a view into v, so it is copied into the Exchange before v is
// destroyed.
Result<Exchange, AuthError> parse_exchange(std::string_view body) {
  json::value v = parse_or_null(body);
  auto token = field(v, {"authToken", "auth_token", "token"});
  if (!token) return AuthError::rejected("exchange returned no auth token");
  std::optional<std::string> uid = jwt_subject(*token);
  if (!uid) {
    if (auto member = field(v, {"uid", "userId", "user_id"})) uid = std::string(*member);
  }
  if (!uid) return AuthError::rejected("exchange returned no principal");
  return Exchange{std::string(*token), std::move(*uid)};
}

Task<Result<Exchange, AuthError>> exchange_oauth_key(std::string base_url, std::string key,
                                                     std::chrono::milliseconds timeout) {
  const std::string trimmed(util::trim(key));
  if (trimmed.empty()) co_return AuthError::rejected("no OAuth key provided");

  auto client = http::Client::create();
  if (!client) co_return AuthError::network(client.error().message);
  http::Request request("POST", exchange_endpoint(base_url), {{"Authorization", "Bearer " + trimmed}});
  request.total_timeout = timeout;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return AuthError::network(response.error().message);

  const unsigned status = response->status();
  auto read = co_await response->read_all(kMaxReplyBytes);
  // A body that cannot be read counts as empty instead of ending the call, so the status still
  // picks the outcome: a 400 gives the general text below, and a 200 fails in parse_exchange for
  // want of a token.
  const std::string body = read ? std::move(read).value() : std::string();

  if (status >= 200 && status <= 299) co_return parse_exchange(body);
  if (status == 400 || status == 409) {
    co_return AuthError::rejected(
        "oauth exchange refused: " +
        backend_error(body).value_or("the one-time key was rejected (unknown, consumed, or expired)"));
  }
  if (status == 401 || status == 403) co_return AuthError::rejected("OAuth key rejected");
  // Other statuses, such as 500, say nothing about the key, so they count as network trouble and
  // not as a rejection.
  co_return AuthError::network("oauth exchange failed (HTTP " + std::to_string(status) + ")");
}

namespace {

// Puts a checked pair in place. The old chain goes first and the new chain comes last, so
// at every moment the directory holds either a matching pair or no chain (and the TLS set-up
// then falls back to the local certificate) — never a chain beside a key it does not match.
Result<void, AuthError> store_pair(const std::string& chain, const std::string& key) {
  const fs::path chain_path = paths::real_chain_path();
  const fs::path key_path = paths::real_key_path();
  // Both temporaries are written before either real path is touched, so a failed write leaves the
  // old pair as it was.
  auto chain_temp = tls::write_temp_file(chain_path, chain, std::nullopt);
  if (!chain_temp) return AuthError::rejected(chain_temp.error().message);
  auto key_temp = tls::write_temp_file(key_path, key, mode_t{0600});
  if (!key_temp) {
    ::unlink(chain_temp->c_str());
    return AuthError::rejected(key_temp.error().message);
  }
  // err is taken by value at the call, so the unlinks here cannot overwrite the errno being
  // reported. A temporary that was already renamed is simply no longer there to remove.
  auto fail = [&](const char* what, const fs::path& path, int err) {
    ::unlink(chain_temp->c_str());
    ::unlink(key_temp->c_str());
    return AuthError::rejected(std::string(what) + " " + path.string() + ": " +
                               std::generic_category().message(err));
  };
  // ENOENT means there was no chain to remove, as before a first fetch. Once this step is done, a
  // later failure leaves the directory without a chain.
  if (::unlink(chain_path.c_str()) != 0 && errno != ENOENT) return fail("remove", chain_path, errno);
  if (::rename(key_temp->c_str(), key_path.c_str()) != 0) return fail("write", key_path, errno);
  if (::rename(chain_temp->c_str(), chain_path.c_str()) != 0) return fail("write", chain_path, errno);
  if (int dfd = ::open(chain_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);  // best effort: makes the renames durable
    ::close(dfd);
  }
  return {};
}

}  // namespace

Task<Result<void, AuthError>> fetch_served_cert(std::string token, std::chrono::milliseconds timeout) {
  auto client = http::Client::create();
  if (!client) co_return AuthError::network(client.error().message);
  http::Request request("GET", cert_url(), {{"Authorization", "Bearer " + token}});
  request.total_timeout = timeout;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return AuthError::network(response.error().message);
  if (response->status() < 200 || response->status() > 299) {
    co_return AuthError::network("cert endpoint HTTP " + std::to_string(response->status()));
  }
  auto body = co_await response->read_all(kMaxReplyBytes);
  // Here an unreadable body ends the call, unlike in exchange_oauth_key, because the status alone
  // yields no pair.
  if (!body) co_return AuthError::network(body.error().message);

  // The parser is called directly and not through parse_or_null, so that malformed JSON is
  // reported with its own message instead of as a missing fullchain.
  boost::system::error_code ec;
  json::value reply = json::parse(*body, ec);
  if (ec) co_return AuthError::rejected(ec.message());
  auto chain = field(reply, {"fullchain", "cert"});
  if (!chain) co_return AuthError::rejected("cert response had no fullchain");
  auto key = field(reply, {"key", "privkey", "privateKey"});
  if (!key) co_return AuthError::rejected("cert response had no key");

  // A pair that the TLS set-up would refuse is not stored: it would fail every later start.
  if (auto usable = tls::config_from_pem(*chain, *key); !usable) {
    co_return AuthError::rejected("cert response had an unusable certificate or key: " +
                                  usable.error().message);
  }
  // Nor one that browsers would refuse for the engine's host: it would be served at every
  // start, in place of the earlier pair or the local certificate.
  if (auto fits = tls::check_served_leaf(*chain, TOLVANE_PUBLIC_ENGINE_HOST, std::time(nullptr)); !fits) {
    co_return AuthError::rejected("cert response refused: " + fits.error().message);
  }
  // Reached only by a pair that passed both checks. The views into reply become strings here,
  // while reply is still alive.
  co_return store_pair(std::string(*chain), std::string(*key));
}

// Words either outcome as one line. display() adds its own prefix for network errors, so an HTTP
// 500 reads "cloud cert fetch failed (network error: cert endpoint HTTP 500)".
std::string served_cert_line(const Result<void, AuthError>& outcome) {
  if (outcome) {
    return std::string("tolvane-kubernetes: fetched the ") + TOLVANE_PUBLIC_ENGINE_HOST +
           " certificate from the cloud";
  }
  // The error may quote the API's reply.
  return "tolvane-kubernetes: cloud cert fetch failed (" + util::escape_controls(outcome.error().display()) +
         ") — using local/self-signed cert";
}

}  // namespace tolvane::front::account
