// URLs and proxies: taking an http(s) URL apart, choosing the proxy a request goes through
// (the options, or the proxy environment variables and NO_PROXY), and the proxy's credentials.
#include <cstdlib>

#include "http/client_internal.h"
#include "util/base64.h"

namespace tolvane::http {

using detail::is_host_char;
using detail::is_token;
using detail::lower;
using detail::lowered;
using detail::parse_proxy_url;
using detail::trim_ascii;

namespace {

// Accepts 1 to 65535 in plain digits. The five-character cap keeps the sum at 99999 or less, so it
// cannot overflow; "00080" gives 80, while "0", "65536" and "+80" are refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns "%4A" into 4 * 16 + 10 = 74, the letter J. A percent sign without two hex digits after it
// fails the whole text instead of passing through.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The upper-case name wins when both are set. A blank value counts as unset, so the other name is
// still tried; an empty result means neither holds anything.
std::string first_env(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !trim_ascii(v).empty()) return std::string(trim_ascii(v));
  }
  return {};
}

}  // namespace

namespace detail {

Result<Url> parse_proxy_url(std::string_view text) {
  std::string with_scheme(text);
  // A bare "proxy.local:3128" is accepted as http, since parse_url() refuses text without a
  // scheme.
  if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
  auto url = parse_url(with_scheme);
  if (!url) return wrap("invalid proxy URL", url.error());
  if (url->https) return error("invalid proxy URL: TLS to the proxy is not supported");
  return url;
}

std::string basic_credentials(const Url& proxy) {
  // parse_url() has already percent-decoded both parts, so the encoding covers the real
  // characters: "user" and "pass" give "Basic dXNlcjpwYXNz".
  return "Basic " + util::base64_encode(proxy.username + ":" + proxy.password);
}

}  // namespace detail

// ---- Url ----

std::string Url::authority() const {
  // The host is stored without brackets, so a colon in it marks an IPv6 address: "::1" with port
  // 8080 becomes "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::host_header() const {
  // The port is left out only when it is the scheme's own: https on 443 gives the bare host, https
  // on 80 keeps ":80".
  if (port == (https ? 443 : 80)) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return authority();
}

Result<Url> parse_url(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Refusing these bytes up front keeps line breaks out of the host and target, which end up in
    // the request head.
    if (c <= 0x20 || c >= 0x7f) {
      return error("invalid URL: it holds a space, a control character or a non-ASCII character");
    }
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return error("invalid URL: no scheme");
  Url url;
  const std::string scheme = lowered(text.substr(0, sep));
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    // The scheme is quoted in the error only once it is known to be a short token.
    if (!is_token(scheme) || scheme.size() > 16) return error("invalid URL: bad scheme");
    return error("unsupported URL scheme \"" + scheme + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these, so an "@" or ":" in the path or query is not taken
  // for user information or a port.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // The last "@" divides, so "u:p@ss@host" gives the password "p@ss" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon divides, so a password may hold colons. Without one, the whole text is the
    // user name and the password is empty.
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto pass =
        percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!user || !pass) return error("invalid URL: bad percent-encoding in the user information");
    url.username = std::move(*user);
    url.password = std::move(*pass);
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  // The brackets must be handled first, because the colons inside them do not start a port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return error("invalid URL: unclosed \"[\" in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return error("invalid URL: bad text after the IPv6 address");
      port_text = after.substr(1);
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return error("invalid URL: bad IPv6 address");
  } else {
    // When there is no colon, substr() with npos takes the whole authority as the host.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return error("invalid URL: bad host name");
  }
  if (host.empty()) return error("invalid URL: no host");
  url.host = lowered(host);

  url.port = url.https ? 443 : 80;
  if (port_text && !port_text->empty()) {
    auto port = parse_port(*port_text);
    if (!port) return error("invalid URL: bad port");
    url.port = *port;
  }

  // The fragment is not sent to the server: "?q=1#top" ends up as the target "/?q=1", and a lone
  // "#top" as "/".
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    url.target = "/";
  } else if (tail.front() == '?') {
    url.target = "/" + std::string(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

// ---- proxies ----

bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port) {
  const std::string name = lowered(host);
  error_code hec;
  // A failure here only means that the host is a name; hec is consulted later, when an entry is an
  // address.
  const auto host_ip = asio::ip::make_address(name, hec);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lowered(trim_ascii(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Empty entries, as in "a,,b", are skipped, which also makes the front() call below valid.
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string_view pattern = entry;
    std::optional<std::uint16_t> entry_port;
    if (pattern.front() == '[') {
      auto close = pattern.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view after = pattern.substr(close + 1);
      pattern = pattern.substr(1, close - 1);
      if (!after.empty()) {
        if (after.front() != ':' || !(entry_port = parse_port(after.substr(1)))) continue;
      }
    } else if (std::count(pattern.begin(), pattern.end(), ':') == 1) {
      // Exactly one colon means "name:port". A bare IPv6 address has at least two and stays whole.
      auto colon = pattern.find(':');
      if (!(entry_port = parse_port(pattern.substr(colon + 1)))) continue;
      pattern = pattern.substr(0, colon);
    }
    // An entry without a port matches the host on every port.
    if (entry_port && *entry_port != port) continue;

    error_code eec;
    const auto entry_ip = asio::ip::make_address(std::string(pattern), eec);
    // Addresses are compared by value, so "0:0:0:0:0:0:0:1" matches "::1". An address entry does
    // not go on to the suffix test, where it could match the tail of a name.
    if (!eec) {
      if (!hec && entry_ip == host_ip) return true;
      continue;
    }
    // "*.example.com", ".example.com" and "example.com" all reduce to the last form, so each
    // covers the domain itself and its subdomains.
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (pattern.starts_with(".")) pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // The character before the suffix must be a dot: for "badexample.com" and "example.com" it is
    // index 14 - 11 - 1 = 2, a "d", so there is no match.
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An explicit proxy is used without consulting NO_PROXY. An empty optional means a direct
// connection, while a malformed proxy setting is an error and does not fall back to one.
Result<std::optional<Url>> proxy_for(const Url& target, std::string_view explicit_proxy) {
  std::string chosen;
  if (!trim_ascii(explicit_proxy).empty()) {
    chosen = trim_ascii(explicit_proxy);
  } else {
    // The target's scheme picks the variable, not the proxy's.
    chosen = target.https ? first_env("HTTPS_PROXY", "https_proxy") : first_env("HTTP_PROXY", "http_proxy");
    if (chosen.empty()) return std::optional<Url>{};
    if (no_proxy_matches(first_env("NO_PROXY", "no_proxy"), target.host, target.port)) {
      return std::optional<Url>{};
    }
  }
  auto proxy = parse_proxy_url(chosen);
  if (!proxy) return proxy.error();
  return std::optional<Url>(std::move(proxy).value());
}

}  // namespace tolvane::http
