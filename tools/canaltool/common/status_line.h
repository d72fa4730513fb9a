// A live status line on stderr, drawn as soon as the work starts and then redrawn in place
// at most twice a second; shown only when stderr is a terminal, so that logs and pipes
// receive nothing extra.
#pragma once

#include <chrono>
#include <string>

namespace canaltool {

class StatusLine {
public:
  StatusLine();
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;
  ~StatusLine();

  bool enabled() const { return enabled_; }
  // True when the line is due for a redraw; callers then gather their figures and show().
  bool due();
  void show(const std::string &text);
  // Takes the line off the screen before other output is written, and puts it back after.
  void suspend();
  void resume();
  // Removes the line for good, at the end.
  void clear();

private:
  void draw(const std::string &text);
  void erase();

  bool enabled_;
  bool suspended_ = false;
  size_t shownWidth_ = 0;
  std::string text_;
  std::chrono::steady_clock::time_point nextDraw_;
};

// Frames per second over an interval: keeps the previous total and time.
class RateMeter {
public:
  RateMeter();
  double update(unsigned long long total);

private:
  unsigned long long lastTotal_ = 0;
  std::chrono::steady_clock::time_point lastTime_;
};

} // namespace canaltool
