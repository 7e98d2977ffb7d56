#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fd.h"

namespace tolvane::util {
namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& file) {
  const int fd = open_retrying(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

int replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view text,
                 std::optional<mode_t> mode) {
  // A leftover of any kind (a symbolic link, a file of another mode) must not shape the new file.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
  const int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return errno;
  int err = 0;
  if (mode && ::fchmod(fd, *mode) != 0) err = errno;
  if (err == 0) err = write_all(fd, text);
  // Without the flush a crash soon after the rename can leave the new name on an empty file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && std::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (const int dfd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);  // best effort: the new content is in place either way
    ::close(dfd);
  }
  return 0;
}

}  // namespace tolvane::util
