// The account: the exchange of the client's one-time key for the user's id and an account
// token at the maker's API, and the fetch of the certificate that the API serves for the
// engine's public host name.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "util/result.h"

namespace tolvane::front::account {

// The whole of one request to the API, reply body included.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(20);

// Why the exchange or the certificate fetch failed.
struct AuthError {
  enum Kind { Rejected, Network };

  Kind kind = Rejected;
  std::string message;

  static AuthError rejected(std::string message) { return AuthError{Rejected, std::move(message)}; }
  static AuthError network(std::string message) { return AuthError{Network, std::move(message)}; }

  // The message, behind "network error: " for Network.
  std::string display() const;
};

// A successful exchange.
struct Exchange {
  std::string auth_token;  // as the API sent it; opaque but for its "sub" claim
  std::string uid;         // never empty
};

// "TOLVANE_OAUTH_URL" when set (even empty), else the built-in default. A value that is
// not valid UTF-8 counts as unset; so for every variable read here.
std::string oauth_base();

// The API's origin, "scheme://host[:port]" by the WHATWG URL rules, the port only when it
// is not the scheme's default. A base URL without a scheme or host falls back to the text
// without its trailing "/"s and "/authorize" suffixes.
std::string auth_origin(std::string_view base_url);

// The origin followed by "/v1/oauth-key/exchange".
std::string exchange_endpoint(std::string_view base_url);

// "TOLVANE_CERT_URL" when set (even empty), else the origin of oauth_base() followed by
// "/v1/engine/cert".
std::string cert_url();

// Exchanges the trimmed key by one POST with "Authorization: Bearer <key>" and no body.
// The key is never stored, logged or printed. `timeout` covers the whole request.
Task<Result<Exchange, AuthError>> exchange_oauth_key(std::string base_url, std::string key,
                                                     std::chrono::milliseconds timeout = kRequestTimeout);

// The token and the user id from a 2xx reply body.
Result<Exchange, AuthError> parse_exchange(std::string_view body);

// "message (code)", the code or the message alone, from the "error" object of a 400 or 409
// reply body; nullopt when it holds neither.
std::optional<std::string> backend_error(std::string_view body);

// The non-empty "sub" claim of the token's payload (base64url without padding, strictly),
// read without any verification.
std::optional<std::string> jwt_subject(std::string_view token);

// The first of the named members of the top-level object whose value is a non-empty string.
std::optional<std::string_view> field(const boost::json::value& value,
                                      std::initializer_list<std::string_view> keys);

// Fetches the served certificate and key with the account token and stores them as
// "engine-fullchain.pem" and "engine-key.pem" in the runtime directory. Nothing is written
// unless the reply holds a certificate chain and the private key that belongs to it; the
// key file never exists with a mode wider than 0600, and the pair is replaced so that a
// failure at any point leaves either a matching pair or no chain file at all.
Task<Result<void, AuthError>> fetch_served_cert(std::string token,
                                                std::chrono::milliseconds timeout = kRequestTimeout);

// The status line (without its line break) that reports a fetch's outcome.
std::string served_cert_line(const Result<void, AuthError>& outcome);

}  // namespace tolvane::front::account
