// Ctrl-C (SIGINT) and SIGTERM ask the long-running subcommands to finish cleanly.
#pragma once

#include <cstddef>

namespace canaltool {

// Installed so that a signal also cuts short the blocking call it lands in (EINTR), rather
// than having the call restarted.
void installInterruptHandler();
bool interrupted();
// Sleeps up to ms milliseconds, returning early (false) when interrupted.
bool sleepUnlessInterrupted(unsigned ms);

// Writes size bytes to the file descriptor, waiting while it takes nothing (a pipe, a FIFO or
// a socket whose reader stopped reading). Once an interrupt came, what the output still takes
// within a short grace is written, and then the rest is given up: false with errno EINTR.
// Other failures: false with errno set. Pieces of up to MAX_ATOMIC_WRITE bytes go in one
// write each, which a pipe takes whole or not at all.
bool writeUnlessInterrupted(int fd, const char *data, std::size_t size);
constexpr std::size_t MAX_ATOMIC_WRITE = 4096; // PIPE_BUF on Linux; POSIX promises 512
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

} // namespace canaltool
