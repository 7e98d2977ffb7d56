/*
 * Turns an exception that ended a task into a line of text and appends it to the engine's log.
 * record_unexpected drops system errors and passes the rest to describe_exception, which rethrows
 * to reach the message and throw location; record_panic writes the result. No state is kept
 * between records: each opens and closes the log itself.
 */
#include "state/panic.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "state/paths.h"
#include "util/fd.h"

namespace tolvane::panic {

namespace fs = std::filesystem;

namespace {}  // namespace

std::string panic_description(std::string_view message, const boost::source_location& where) {
  std::string out = "panicked at ";
  if (where.file_name() == nullptr || *where.file_name() == '\0' || where.line() == 0) {
    out += "<unknown>";
  } else {
    out.append(where.file_name())
        .append(":")
        .append(std::to_string(where.line()))
        .append(":")
        .append(std::to_string(where.column()));
  }
  if (!message.empty()) out.append(":\n").append(message);
  return out;
}

// The pointer must not be null, since rethrowing a null one is undefined; PanicBarrier and
// record_unexpected both test it first.
std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return panic_description(e.what(), boost::get_throw_location(e));
  } catch (...) {
    return panic_description({}, boost::source_location());
  }
}

void record_panic(std::string_view description) noexcept {
  try {
    const fs::path dir = paths::runtime_dir();
    std::error_code ignored;
    // A failure here surfaces as a failed open below, which drops the record.
    fs::create_directories(dir, ignored);
    const fs::path log = dir / "engine.log";
    int fd;
    do {
      // O_APPEND puts each write at the file's current end, so concurrent records do not overwrite
      // each other.
      fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    std::string record = "[panic] ";
    record.append(description).push_back('\n');
    // Best effort: a panic record that cannot be written has nowhere else to go.
    (void)util::write_all(fd, record);
    ::close(fd);
  } catch (...) {
    // The record of a failure must never fail in turn.
  }
}

void record_unexpected(const std::exception_ptr& failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error&) {
  } catch (const std::system_error&) {
  } catch (...) {
    // std::filesystem::filesystem_error never gets here, as it derives from std::system_error.
    record_panic(describe_exception(failure));
  }
}

}  // namespace tolvane::panic
