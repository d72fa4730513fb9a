/*
 * Collects whole frames in memory and writes them to a file or stdout in pieces that end at frame
 * ends. add only appends to held_ and notes the end offset in ends_; flush writes and then removes
 * what was taken, so after a failure the rest can be flushed again. The destructor does not flush,
 * so the caller must do so before letting go. overwriteStart rewrites a header once the frames are
 * out.
 */
#include "formats/frame_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/interrupt_flag.h"
#include "formats/capture_writer.h"

#ifdef _WIN32
#include <io.h>
#define CANALTOOL_OPEN _open
#define CANALTOOL_CLOSE _close
constexpr int CREATE_FLAGS = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
constexpr int CREATE_MODE = _S_IREAD | _S_IWRITE;
#else
#include <unistd.h>
#define CANALTOOL_OPEN ::open
#define CANALTOOL_CLOSE ::close
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int CREATE_MODE = 0666;
#endif

namespace canaltool {

bool namesOneFile(const std::string &first, const std::string &second) {
#ifdef _WIN32
  // Windows reports no file identity through stat: only the same spelling is caught.
  return first == second;
#else
  struct stat a = {};
  struct stat b = {};
  // Device and inode identify the file whatever path leads to it. Descriptor 1 is asked directly
  // for stdout, so "-" redirected into a file matches that file's own path.
  const auto identify = [](const std::string &path, struct stat &status) {
    return path == STDOUT_PATH ? ::fstat(1, &status) == 0 : ::stat(path.c_str(), &status) == 0;
  };
  return identify(first, a) && identify(second, b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

FrameOutput::~FrameOutput() {
  // owned_ is set only after a file was created here, so stdout and a failed open are left alone.
  if (owned_) {
    CANALTOOL_CLOSE(fd_);
  }
}

bool FrameOutput::open(const std::string &path, std::string &error) {
  if (path == STDOUT_PATH) {
    fd_ = 1;
#ifdef _WIN32
    _setmode(fd_, _O_BINARY);
#endif
    return true;
  }
  fd_ = CANALTOOL_OPEN(path.c_str(), CREATE_FLAGS, CREATE_MODE);
  if (fd_ < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

void FrameOutput::add(const void *bytes, std::size_t size) {
  held_.append(static_cast<const char *>(bytes), size);
  ends_.push_back(held_.size());
}

bool FrameOutput::overwriteStart(const void *bytes, std::size_t size) {
  // Held bytes must go first: if the old header were still among them, a later flush would write
  // it over the new one.
  if (!flush()) {
    return false;
  }
  struct stat status = {};
  if (::fstat(fd_, &status) != 0 || (status.st_mode & S_IFMT) != S_IFREG) {
    return true;
  }
#ifdef _WIN32
  // The position is saved and put back, so that frames flushed later continue at the end and not
  // behind the header.
  const auto end = _lseeki64(fd_, 0, SEEK_CUR);
  const bool written = _lseeki64(fd_, 0, SEEK_SET) == 0 &&
                       _write(fd_, bytes, static_cast<unsigned>(size)) == static_cast<int>(size);
  return _lseeki64(fd_, end, SEEK_SET) == end && written;
#else
  return ::pwrite(fd_, bytes, size, 0) == static_cast<ssize_t>(size);
#endif
}

bool FrameOutput::flush() {
  std::size_t start = 0;
  std::size_t next = 0; // the first frame not yet handed on
  bool ok = true;
  while (next < ends_.size()) {
    // As many whole frames as one atomic write takes; a longer frame goes alone.
    const std::size_t first = next;
    std::size_t end = ends_[next++];
    // With a limit of 100, frames ending at 40, 80 and 120 go out as bytes 0 to 80, then 80 to
    // 120: the third would make the first piece 120 long.
    while (next < ends_.size() && ends_[next] - start <= MAX_ATOMIC_WRITE) {
      end = ends_[next++];
    }
    if (!writeUnlessInterrupted(fd_, held_.data() + start, end - start)) {
      next = first; // a pipe took all of the piece or none of it; the rest is held
      ok = false;
      break;
    }
    start = end;
  }
  // Callers tell an interrupt from a failed output by errno, which the clean-up below must not
  // change.
  const int savedErrno = errno;
  held_.erase(0, start);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(next));
  // The remaining ends count from the new start of held_: with 80 bytes gone, an end at 120
  // becomes 40.
  for (std::size_t &end : ends_) {
    end -= start;
  }
  errno = savedErrno;
  return ok;
}

} // namespace canaltool
