// The TLS server configuration of the loopback listener, the local certificate authority
// and leaf that stand in when no served certificate is present, and the advice printed on
// how to trust that authority.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/asio.h"
#include "util/result.h"

namespace tolvane::front::tls {

// The local files in the runtime directory ("ca-cert.pem" is paths::cert_path()).
std::filesystem::path leaf_chain_path();  // leaf-fullchain.pem
std::filesystem::path leaf_key_path();    // leaf-key.pem

// True when both "engine-fullchain.pem" and "engine-key.pem" can be stat()ed.
bool real_cert_present();

// The served certificate when present; otherwise the local authority and leaf, generated
// first when any of their three files is missing. TLS 1.2 and 1.3, no client certificates,
// ALPN "h2" preferred over "http/1.1".
Result<std::shared_ptr<asio::ssl::context>> server_config();

// The configuration for one chain and key given as PEM text: every CERTIFICATE block of
// `chain_pem` in order (other blocks skipped) and the first PKCS #1, PKCS #8 or SEC 1 key
// of `key_pem`. Fails on a malformed block, a missing certificate or key, or a key that
// does not belong to the first certificate.
Result<std::shared_ptr<asio::ssl::context>> config_from_pem(std::string_view chain_pem,
                                                            std::string_view key_pem);

// Whether the first certificate of `chain_pem` may serve `host` at `now`: it names the host
// (a DNS name of its alternative names, or its common name when it has none), `now` lies
// within its validity, and its key usages allow a TLS server. The error says which failed.
Outcome check_served_leaf(std::string_view chain_pem, std::string_view host, std::time_t now);

// The trust advice: one line when the served certificate is present, else the steps to
// trust the local authority whose certificate is at `ca_cert`.
// `port` is the port the listener actually bound (it differs from paths::port() when that is 0).
std::vector<std::string> trust_help_lines(const std::filesystem::path& ca_cert, std::uint16_t port);
// Writes trust_help_lines to the standard error stream.
void print_trust_help(const std::filesystem::path& ca_cert, std::uint16_t port);

// Writes `data` to a new file beside `final_path` (same directory, a hidden random name) and
// flushes it to disk. The file is created exclusively; with `exact_mode` it is set to that
// mode before any byte is written, without it it gets the default for new files (0666 less
// the umask). Gives the temporary path; the caller renames it into place or removes it.
// Every certificate and key file goes through here, so a key is never readable by others
// and a crash never leaves a half-written file under its final name.
Result<std::filesystem::path> write_temp_file(const std::filesystem::path& final_path, std::string_view data,
                                              std::optional<mode_t> exact_mode);

}  // namespace tolvane::front::tls
