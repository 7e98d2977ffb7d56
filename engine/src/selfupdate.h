// The engine's own version, what has been staged over it while it runs, and
// how two version texts compare.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::selfupdate {

// The version this engine is; reported by the version line, CreateSession and
// the update checks.
inline constexpr std::string_view kEngineVersion = "0.0.4";

// Shared by the staging task and the service; lives until the process ends.
class UpdateState {
 public:
  // Running "0.0.4", nothing staged.
  static std::shared_ptr<UpdateState> create();

  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const std::string current;

  // Replaces any earlier staged version; nothing ever clears it.
  void set_staged(std::string version);
  std::optional<std::string> staged_version() const;

 private:
  UpdateState() : current(kEngineVersion) {}

  mutable std::mutex mu_;
  std::optional<std::string> staged_;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "major.minor[.patch]" with anything from the first "-" or "+" dropped and
// pieces after the third ignored; each piece used is plain ASCII digits that
// fit 64 bits. No trimming.
std::optional<Version> parse_version(std::string_view text);

// True only when both parse and the candidate is strictly greater.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace tolvane::selfupdate
