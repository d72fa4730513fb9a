/*
 * Turns the terminal into a full-screen display for as long as one object lives, and gives it back
 * afterwards. Construction saves the input settings (POSIX) or the output mode (Windows) before
 * changing them and entering the alternate screen; destruction undoes both. In between, drawing
 * asks for the window size on every call, so a resize shows in the next frame, and cuts each line
 * to that size. Key reads are separate from drawing and wait no longer than the caller allows.
 */
#include "top/terminal.h"

#include <cstdio>

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace canaltool {
namespace {

constexpr const char *ENTER_SCREEN = "\x1b[?1049h\x1b[?25l";
constexpr const char *LEAVE_SCREEN = "\x1b[?25h\x1b[?1049l";
constexpr const char *HOME = "\x1b[H";
constexpr const char *ERASE_LINE_END = "\x1b[K";
constexpr const char *ERASE_BELOW = "\x1b[J";
constexpr unsigned DEFAULT_ROWS = 24;
constexpr unsigned DEFAULT_COLUMNS = 80;

} // namespace

// Each byte outside an escape sequence counts as one column. With width 3, "ab", ESC[7m, "cd"
// yields "ab", ESC[7m, "c" and then an added ESC[0m, because the cut fell inside reverse video.
std::string fitToWidth(const std::string &line, unsigned width) {
  std::string out;
  unsigned shown = 0;
  bool cutInsideAttribute = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      const size_t end = line.find('m', i);
      // A sequence with no closing 'm' takes the whole rest of the line, which ends the loop.
      const std::string sequence = line.substr(i, end == std::string::npos ? end : end - i + 1);
      out += sequence;
      cutInsideAttribute = sequence != "\x1b[0m";
      // Stops on the sequence's last byte; the loop's own increment then steps past it.
      i += sequence.size() - 1;
      continue;
    }
    // Tested after the escape branch, so a reset that follows the last visible column is still
    // copied.
    if (shown == width) {
      break;
    }
    out += line[i];
    ++shown;
  }
  if (cutInsideAttribute) {
    out += "\x1b[0m";
  }
  return out;
}

#if !defined(_WIN32)

struct Terminal::Saved {
  termios settings;
};

bool Terminal::available() {
  return isatty(STDOUT_FILENO) != 0 && isatty(STDIN_FILENO) != 0;
}

Terminal::Terminal() {
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) == 0) {
    saved_ = new Saved{settings};
    // Without ICANON a key is readable at once instead of after Enter. ISIG is left as it was, so
    // Ctrl-C can still raise its signal.
    settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // Both zero: a read returns immediately even when no byte is waiting.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  }
  std::fputs(ENTER_SCREEN, stdout);
  std::fflush(stdout);
}

Terminal::~Terminal() {
  std::fputs(LEAVE_SCREEN, stdout);
  std::fflush(stdout);
  // Null when the settings could not be read, in which case none were changed.
  if (saved_ != nullptr) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
    delete saved_;
  }
}

void Terminal::size(unsigned &rows, unsigned &columns) const {
  winsize window{};
  // A terminal can answer the call yet report zero rows; the defaults apply then too.
  const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_row > 0;
  rows = known ? window.ws_row : DEFAULT_ROWS;
  columns = known && window.ws_col > 0 ? window.ws_col : DEFAULT_COLUMNS;
}

int Terminal::readKey(unsigned timeoutMs) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // A time-out (0) and an error such as an interrupting signal (-1) both count as no key, so the
  // caller gets back to its own loop.
  if (::poll(&input, 1, static_cast<int>(timeoutMs)) <= 0 || (input.revents & POLLIN) == 0) {
    return 0;
  }
  // Unsigned, so bytes above 127 are returned as positive values.
  unsigned char key = 0;
  return ::read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

#else

bool Terminal::available() {
  return _isatty(_fileno(stdout)) != 0 && _isatty(_fileno(stdin)) != 0;
}

Terminal::Terminal() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(output, &mode)) {
    savedOutputMode_ = mode;
    outputModeSaved_ = true;
    SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // _getch reads keys without echo.
  std::fputs(ENTER_SCREEN, stdout);
  std::fflush(stdout);
}

Terminal::~Terminal() {
  std::fputs(LEAVE_SCREEN, stdout);
  std::fflush(stdout);
  if (outputModeSaved_) {
    SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), savedOutputMode_);
  }
}

void Terminal::size(unsigned &rows, unsigned &columns) const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    // The window's edges are inclusive, hence the 1: Top 0 and Bottom 29 make 30 rows.
    rows = static_cast<unsigned>(info.srWindow.Bottom - info.srWindow.Top + 1);
    columns = static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
  } else {
    rows = DEFAULT_ROWS;
    columns = DEFAULT_COLUMNS;
  }
}

int Terminal::readKey(unsigned timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  // The key test comes before the clock test, so a key already waiting is found even with a
  // time-out of 0.
  do {
    if (_kbhit() != 0) {
      return _getch();
    }
    Sleep(10);
  } while (GetTickCount64() < end);
  return 0;
}

#endif

void Terminal::draw(const std::vector<std::string> &lines) {
  unsigned rows = 0;
  unsigned columns = 0;
  size(rows, columns);
  // The old frame is overwritten in place rather than cleared first, which avoids flicker.
  std::string screen = HOME;
  for (size_t i = 0; i < lines.size() && i < rows; ++i) {
    screen += fitToWidth(lines[i], columns) + ERASE_LINE_END;
    // No line break after the last row: on the bottom line it would scroll the heading off the
    // screen.
    if (i + 1 < rows && i + 1 < lines.size()) {
      screen += "\r\n";
    }
  }
  // Removes what a longer previous frame left underneath.
  screen += ERASE_BELOW;
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
}

} // namespace canaltool
