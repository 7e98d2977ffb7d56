// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::util {

// The whole content of a regular file, or nothing when it is missing, not a regular file
// or cannot be read. Opened close-on-exec, so a child process never inherits it.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Replaces `target` as a whole with `text`, so that after a crash at any moment the target
// holds either its old or its new content, never a part of either. The text goes to `temp`
// (which must be in the target's directory): any file already there, such as one left by a
// killed process, is removed first; the new one is created with `mode` (exactly, whatever the
// umask) or with 0666 less the umask, written, flushed to disk and renamed over the target,
// and the directory is flushed so that the rename itself survives a power cut. Gives 0, or
// the errno of the step that failed; the target is then untouched and the temporary file gone.
int replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view text,
                 std::optional<mode_t> mode = std::nullopt);

}  // namespace tolvane::util
