// The terminal top draws on: plain ANSI sequences (the alternate screen, cursor home, erase),
// keys read one at a time without echo. Restored when the object goes.
#pragma once

#include <string>
#include <vector>

namespace canaltool {

class Terminal {
public:
  // True when standard output and input are both a terminal.
  static bool available();

  Terminal();
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Replaces the screen by these lines, cut to its height and width (escape sequences take
  // no width).
  void draw(const std::vector<std::string> &lines);
  // A key pressed within timeoutMs, or 0.
  int readKey(unsigned timeoutMs);

private:
  void size(unsigned &rows, unsigned &columns) const;

#if !defined(_WIN32)
  struct Saved;
  Saved *saved_ = nullptr;
#else
  unsigned long savedOutputMode_ = 0;
  bool outputModeSaved_ = false;
#endif
};

// A line cut to width visible characters, escape sequences kept whole (and a reset added
// when one was cut off).
std::string fitToWidth(const std::string &line, unsigned width);

} // namespace canaltool
