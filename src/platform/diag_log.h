// Opt-in diagnostic log: one line per event that explains an answer the application got
// (why an open failed, why a worker gave up, frames dropped). Off unless CANALUSB_DEBUG is
// set or an application installs a handler; when off, each site costs one load and branch.
#pragma once

#include <atomic>
#include <cstddef>

namespace canalusb::diag {

enum class Level : int { Off = 0, Error = 1, Info = 2, Debug = 3 };

// The most detailed level that is written; Off when nothing is.
extern std::atomic<int> activeLevel;

inline bool enabled(Level level) {
  return static_cast<int>(level) <= activeLevel.load(std::memory_order_relaxed);
}

// Formats one line (printf syntax, no trailing newline) and queues it for the handler or
// standard error (see DeferredLines). Never fails, never throws, never waits for a handler
// or for standard error.
void write(Level level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Lines logged on this thread while one of these lives are queued and delivered when the
// outermost one ends. The exports that reach the adapter, and the command layer, open one
// before they take a lock or pin a channel, so that no line is delivered (and no handler
// runs) while this thread holds anything of the driver's.
class DeferredLines {
public:
  DeferredLines();
  ~DeferredLines();
  DeferredLines(const DeferredLines &) = delete;
  DeferredLines &operator=(const DeferredLines &) = delete;
};

// Marks the calling thread as one of the driver's workers: a line of its that finds the queue
// full is dropped at once.
void markWorkerThread();

// Frees the queue of lines; for the unload of a library that never opened an adapter, when
// no thread can log any more.
void freeAtUnload();

// The longest line, in bytes, that a handler or standard error receives (newline not
// counted); a longer one is cut at a character boundary and ends in "...".
inline constexpr size_t MAX_LINE_BYTES = 511;

// The level that a CANALUSB_DEBUG value asks for: null, empty or "0" is Off; "1", "2" and
// "3" (larger numbers read as 3) or the words error, info and debug in any case name a
// level; "off" is Off; anything else turns errors on.
Level levelFromText(const char *text);

// The level CANALUSB_DEBUG asked for when the library was loaded.
Level environmentLevel();

// UTF-16 text as a line shows it: printable ASCII as it is, every other unit as \uXXXX,
// cut with "..." when it does not fit. Lives on the caller's stack; nothing is allocated.
struct PrintableText {
  static constexpr size_t CAPACITY = 320;
  char text[CAPACITY];
};
PrintableText printable(const char16_t *text);

} // namespace canalusb::diag

#define CANALUSB_LOG(level, ...)                                                                   \
  do {                                                                                             \
    if (::canalusb::diag::enabled(::canalusb::diag::Level::level)) [[unlikely]] {                  \
      ::canalusb::diag::write(::canalusb::diag::Level::level, __VA_ARGS__);                        \
    }                                                                                              \
  } while (0)
