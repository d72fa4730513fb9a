// The diagnostic log: its level from CANALUSB_DEBUG, the line format, and where lines go.
//
// One lock serialises every delivery with every change of the handler, so once
// canalusbSetLogHandler returns no thread is inside the previous handler or will enter it.
// A thread that is inside the handler logs nothing more (the handler may call the driver
// without deadlocking on the lock) and may not replace the handler.
#include "platform/diag_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "canalusb/canalusb_log.h"
#include "platform/mutex.h"

namespace canalusb::diag {
namespace {

constexpr unsigned HIGHEST_LEVEL = static_cast<unsigned>(Level::Debug);
constexpr char TRUNCATION_MARK[] = "...";
constexpr size_t TRUNCATION_MARK_BYTES = sizeof TRUNCATION_MARK - 1;

struct Sink {
  canalusbLogHandler handler = nullptr;
  void *context = nullptr;
};

// Defined before activeLevel, so it exists before any level lets a line through.
platform::Mutex sinkMutex;
Sink sink GUARDED_BY(sinkMutex);
thread_local bool insideHandler = false;

const Level levelAtLoad = levelFromText(std::getenv("CANALUSB_DEBUG"));

const char *levelName(Level level) {
  switch (level) {
  case Level::Error:
    return "error";
  case Level::Info:
    return "info";
  case Level::Debug:
    return "debug";
  case Level::Off:
    break;
  }
  return "off";
}

bool equalsIgnoringCase(const char *text, const char *lowerCaseWord) {
  for (; *text != '\0' && *lowerCaseWord != '\0'; ++text, ++lowerCaseWord) {
    const char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *lowerCaseWord) {
      return false;
    }
  }
  return *text == '\0' && *lowerCaseWord == '\0';
}

// Cuts line (length bytes, at least one past the limit) to MAX_LINE_BYTES with the mark at
// its end, never inside a UTF-8 sequence and never into the prefix.
size_t truncate(char *line, size_t prefixBytes) {
  size_t end = MAX_LINE_BYTES - TRUNCATION_MARK_BYTES;
  while (end > prefixBytes && (static_cast<unsigned char>(line[end]) & 0xC0u) == 0x80u) {
    --end;
  }
  std::memcpy(line + end, TRUNCATION_MARK, sizeof TRUNCATION_MARK);
  return end + TRUNCATION_MARK_BYTES;
}

// Formats "canalusb: LEVEL: TEXT" into line (MAX_LINE_BYTES + 1 bytes); returns its length.
// Control characters in the text become spaces, so that a line stays one line.
size_t formatLine(char *line, Level level, const char *format, va_list args) {
  const int prefix = std::snprintf(line, MAX_LINE_BYTES + 1, "canalusb: %s: ", levelName(level));
  const size_t prefixBytes = prefix > 0 ? static_cast<size_t>(prefix) : 0;
  const int text =
      std::vsnprintf(line + prefixBytes, MAX_LINE_BYTES + 1 - prefixBytes, format, args);
  if (text < 0) {
    std::snprintf(line + prefixBytes, MAX_LINE_BYTES + 1 - prefixBytes, "(unformattable line)");
  }
  size_t length = prefixBytes + (text > 0 ? static_cast<size_t>(text) : 0);
  if (length > MAX_LINE_BYTES) {
    length = truncate(line, prefixBytes);
  } else if (text < 0) {
    length = std::strlen(line);
  }
  for (size_t i = prefixBytes; i < length; ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20u || line[i] == 0x7F) {
      line[i] = ' ';
    }
  }
  return length;
}

// Marks the thread as inside the handler for as long as it runs, also if it throws.
struct HandlerScope {
  HandlerScope() { insideHandler = true; }
  ~HandlerScope() { insideHandler = false; }
  HandlerScope(const HandlerScope &) = delete;
  HandlerScope &operator=(const HandlerScope &) = delete;
};

void writeToStandardError(const char *bytes, size_t length) {
#if defined(_WIN32)
  _write(2, bytes, static_cast<unsigned>(length));
#else
  while (::write(STDERR_FILENO, bytes, length) < 0 && errno == EINTR) {
  }
#endif
}

// line has room for a newline and a terminator after its length bytes.
void deliver(Level level, char *line, size_t length) {
  platform::MutexLock lock(sinkMutex);
  // The level is checked again under the lock: a handler change, which stores the level
  // under it too, is then seen whole.
  if (!enabled(level)) {
    return;
  }
  if (sink.handler != nullptr) {
    HandlerScope scope;
    sink.handler(static_cast<int>(level), line, sink.context);
    return;
  }
  line[length] = '\n';
  writeToStandardError(line, length + 1);
}

} // namespace

std::atomic<int> activeLevel{static_cast<int>(levelAtLoad)};

Level levelFromText(const char *text) {
  if (text == nullptr || *text == '\0') {
    return Level::Off;
  }
  const char *c = text;
  unsigned number = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    const unsigned grown = number * 10 + static_cast<unsigned>(*c - '0');
    number = grown < HIGHEST_LEVEL ? grown : HIGHEST_LEVEL;
  }
  if (*c == '\0') {
    return static_cast<Level>(number);
  }
  for (Level level : {Level::Off, Level::Error, Level::Info, Level::Debug}) {
    if (equalsIgnoringCase(text, levelName(level))) {
      return level;
    }
  }
  return Level::Error;
}

Level environmentLevel() {
  return levelAtLoad;
}

void write(Level level, const char *format, ...) {
  if (insideHandler || level == Level::Off) {
    return;
  }
  char line[MAX_LINE_BYTES + 2]; // the line, its newline and the terminator
  va_list args;
  va_start(args, format);
  const size_t length = formatLine(line, level, format, args);
  va_end(args);
  try {
    deliver(level, line, length);
  } catch (...) {
    // A lock that cannot be taken loses the line, nothing else.
  }
}

PrintableText printable(const char16_t *text) {
  PrintableText out{};
  if (text == nullptr) {
    std::snprintf(out.text, PrintableText::CAPACITY, "(none)");
    return out;
  }
  size_t used = 0;
  for (; *text != 0; ++text) {
    char unit[8];
    const unsigned code = *text;
    const int unitBytes = (code >= 0x20u && code < 0x7Fu)
                              ? std::snprintf(unit, sizeof unit, "%c", static_cast<char>(code))
                              : std::snprintf(unit, sizeof unit, "\\u%04X", code);
    const size_t bytes = static_cast<size_t>(unitBytes);
    // Room is kept for the mark and the terminator.
    if (used + bytes + sizeof TRUNCATION_MARK > PrintableText::CAPACITY) {
      std::memcpy(out.text + used, TRUNCATION_MARK, sizeof TRUNCATION_MARK);
      return out;
    }
    std::memcpy(out.text + used, unit, bytes);
    used += bytes;
  }
  out.text[used] = '\0';
  return out;
}

} // namespace canalusb::diag

extern "C" CANAL_API int CANAL_CALL canalusbSetLogHandler(canalusbLogHandler handler, void *context,
                                                          int level) {
  using namespace canalusb::diag;
  if (level < CANALUSB_LOG_FROM_ENVIRONMENT || level > CANALUSB_LOG_DEBUG || insideHandler) {
    return -1;
  }
  try {
    canalusb::platform::MutexLock lock(sinkMutex);
    sink = Sink{handler, context};
    activeLevel.store(level < 0 ? static_cast<int>(levelAtLoad) : level, std::memory_order_relaxed);
  } catch (...) {
    return -1;
  }
  return 0;
}
