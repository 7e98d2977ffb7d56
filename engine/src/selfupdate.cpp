/*
 * Holds a staged version text behind a mutex and compares dotted version texts. is_newer runs both
 * sides through parse_version, which hands each piece to parse_piece, so one malformed piece makes
 * the answer false. set_staged stores its text unparsed.
 */
#include "selfupdate.h"

#include <charconv>

namespace tolvane::selfupdate {
namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is out of range and gives no value.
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
  // Without either sign the whole text stays. "1.2.3-rc.1" becomes "1.2.3", so a pre-release
  // compares equal to its release.
  text = text.substr(0, text.find_first_of("-+"));

  std::string_view pieces[3];
  std::size_t count = 0;
  for (;;) {
    std::size_t dot = text.find('.');
    pieces[count++] = text.substr(0, dot);
    // "1.2.3.x" stops here with three pieces, while "1.2." yields an empty third piece, which
    // fails below.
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

bool is_newer(std::string_view candidate, std::string_view current) {
  auto c = parse_version(candidate);
  auto cur = parse_version(current);
  return c && cur && *c > *cur;
}

}  // namespace tolvane::selfupdate
