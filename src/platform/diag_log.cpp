// The diagnostic log: its level from CANALUSB_DEBUG, the line format, and where lines go.
//
// Lines are queued, and the thread that queued one delivers the queue, unless another thread
// is delivering at that moment (which then delivers it too) or the line was logged inside a
// DeferredLines scope (delivered when the scope ends). So no thread ever waits for another's
// delivery, and none delivers while it holds a lock or a pin of the driver's: a handler may
// call any export. Only canalusbSetLogHandler waits, for a delivery in progress, so that once
// it returns no thread is inside the previous handler or will enter it. A thread that is
// inside the handler logs nothing more and may not replace the handler.
//
// Standard error is written only when it takes a line at once; a line it would block on, or
// one that finds the queue full, is dropped and counted, and the next line delivered is
// preceded by one that says how many were dropped.
#include "platform/diag_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "canalusb/canalusb_log.h"
#include "platform/fork_guard.h"
#include "platform/mutex.h"

namespace canalusb::diag {
namespace {

constexpr unsigned HIGHEST_LEVEL = static_cast<unsigned>(Level::Debug);
constexpr char TRUNCATION_MARK[] = "...";
constexpr size_t TRUNCATION_MARK_BYTES = sizeof TRUNCATION_MARK - 1;

// Lines waiting for delivery: a ring with room for this many.
constexpr size_t QUEUE_LINES = 128;
// An application's thread that finds the queue full waits this long at most for room while
// another thread delivers; a worker, or a thread inside a DeferredLines scope, does not wait.
constexpr auto FULL_QUEUE_WAIT = std::chrono::milliseconds(20);

struct Sink {
  canalusbLogHandler handler = nullptr;
  void *context = nullptr;
};

struct QueuedLine {
  Level level;
  size_t length;
  char text[MAX_LINE_BYTES + 2]; // the line, its newline and the terminator
};

class LineQueue {
public:
  // False when the queue is full.
  bool push(Level level, const char *text, size_t length) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (count_ == QUEUE_LINES) {
      return false;
    }
    QueuedLine &slot = lines_[(first_ + count_) % QUEUE_LINES];
    slot.level = level;
    slot.length = length;
    std::memcpy(slot.text, text, length + 1);
    ++count_;
    return true;
  }
  bool pop(QueuedLine *out) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (count_ == 0) {
      return false;
    }
    const QueuedLine &slot = lines_[first_];
    out->level = slot.level;
    out->length = slot.length;
    std::memcpy(out->text, slot.text, slot.length + 1);
    first_ = (first_ + 1) % QUEUE_LINES;
    --count_;
    return true;
  }
  bool empty() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return count_ == 0;
  }

private:
  // Innermost: held only to copy one line in or out.
  platform::Mutex mutex_;
  QueuedLine lines_[QUEUE_LINES] GUARDED_BY(mutex_);
  size_t first_ GUARDED_BY(mutex_) = 0;
  size_t count_ GUARDED_BY(mutex_) = 0;
};

// Defined before activeLevel, so they exist before any level lets a line through; all of
// them are trivially destructible or never destroyed, so threads still logging at exit find
// them whole.
LineQueue *&queueSlot() {
  static LineQueue *queue = new LineQueue();
  return queue;
}
LineQueue &lineQueue() {
  return *queueSlot();
}
// Held by the one thread that delivers; the sink is read and changed only by its holder.
std::atomic<bool> delivering{false};
Sink sink; // guarded by `delivering`
std::atomic<uint32_t> droppedLines{0};
thread_local bool insideHandler = false;
thread_local unsigned deferDepth = 0;
thread_local bool workerThread = false;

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

// Writes the bytes when standard error takes them at once; false, with nothing written,
// when it would block (a pipe nobody reads, a terminal on hold) or is closed.
bool writeToStandardError(const char *bytes, size_t length) {
#if defined(_WIN32)
  _write(2, bytes, static_cast<unsigned>(length));
  return true;
#else
  pollfd ready{STDERR_FILENO, POLLOUT, 0};
  int polled = 0;
  while ((polled = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  if (polled != 1 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
      (ready.revents & POLLOUT) == 0) {
    return false;
  }
  // A line is far shorter than PIPE_BUF, so a pipe with room takes it whole.
  while (::write(STDERR_FILENO, bytes, length) < 0 && errno == EINTR) {
  }
  return true;
#endif
}

// Hands one line to the handler or standard error; false when standard error did not take
// it. The caller holds `delivering`.
bool emit(Level level, char *line, size_t length) {
  if (sink.handler != nullptr) {
    HandlerScope scope;
    try {
      sink.handler(static_cast<int>(level), line, sink.context);
    } catch (...) {
      // A handler that throws loses its line, and nothing else.
    }
    return true;
  }
  line[length] = '\n';
  const bool written = writeToStandardError(line, length + 1);
  line[length] = '\0';
  return written;
}

// The caller holds `delivering`.
void deliver(QueuedLine &line) {
  // The level is checked again here: a handler change, which stores the level while it
  // holds `delivering` too, is then seen whole.
  if (!enabled(line.level)) {
    return;
  }
  if (const uint32_t dropped = droppedLines.exchange(0); dropped != 0 && enabled(Level::Error)) {
    char note[MAX_LINE_BYTES + 2];
    const int n = std::snprintf(note, MAX_LINE_BYTES + 1,
                                "canalusb: error: %u lines of the log were dropped: standard "
                                "error was not ready or lines came faster than they went out",
                                dropped);
    if (n <= 0 || !emit(Level::Error, note, static_cast<size_t>(n))) {
      droppedLines.fetch_add(dropped + 1);
      return;
    }
  }
  if (!emit(line.level, line.text, line.length)) {
    droppedLines.fetch_add(1);
  }
}

bool takeDelivery() {
  bool expected = false;
  return delivering.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// Delivers every queued line unless another thread is delivering, which then does. A line
// queued after this thread's last look but while it still held `delivering` found the role
// taken: so the queue is looked at again once it is given up.
void drain() {
  // In a child after fork the queue's lock may have been held by a thread of the parent.
  if (platform::inForkedChild()) {
    return;
  }
  while (takeDelivery()) {
    try {
      QueuedLine line;
      while (lineQueue().pop(&line)) {
        deliver(line);
      }
    } catch (...) {
      // A lock that cannot be taken loses lines, nothing else; the role is given up.
    }
    delivering.store(false, std::memory_order_release);
    if (lineQueue().empty()) {
      return;
    }
  }
}

// Queues the line; with the queue full, on an application's thread outside a DeferredLines
// scope, delivers or waits a moment for room; else drops it and counts it.
void queue(Level level, const char *line, size_t length) {
  if (lineQueue().push(level, line, length)) {
    return;
  }
  if (deferDepth == 0 && !workerThread) {
    const auto giveUpAt = std::chrono::steady_clock::now() + FULL_QUEUE_WAIT;
    do {
      drain();
      if (lineQueue().push(level, line, length)) {
        return;
      }
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < giveUpAt);
  }
  droppedLines.fetch_add(1);
}

} // namespace

void markWorkerThread() {
  workerThread = true;
}

DeferredLines::DeferredLines() {
  ++deferDepth;
}

DeferredLines::~DeferredLines() {
  if (--deferDepth == 0 && !insideHandler) {
    try {
      drain();
    } catch (...) {
      // A lock that cannot be taken loses lines, nothing else.
    }
  }
}

void freeAtUnload() {
  delete queueSlot();
  queueSlot() = nullptr;
}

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
  if (insideHandler || level == Level::Off || platform::inForkedChild()) {
    return;
  }
  char line[MAX_LINE_BYTES + 2]; // the line, its newline and the terminator
  va_list args;
  va_start(args, format);
  const size_t length = formatLine(line, level, format, args);
  va_end(args);
  try {
    queue(level, line, length);
    if (deferDepth == 0) {
      drain();
    }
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
  if (level < CANALUSB_LOG_FROM_ENVIRONMENT || level > CANALUSB_LOG_DEBUG || insideHandler ||
      canalusb::platform::inForkedChild()) {
    return -1;
  }
  // Waits for a delivery in progress; a handler stays short, as the header asks.
  while (!takeDelivery()) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  sink = Sink{handler, context};
  activeLevel.store(level < 0 ? static_cast<int>(levelAtLoad) : level, std::memory_order_relaxed);
  delivering.store(false, std::memory_order_release);
  try {
    drain(); // lines queued meanwhile, which found the role taken
  } catch (...) {
  }
  return 0;
}
