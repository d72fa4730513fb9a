/*
 * Keeps one line of text on stderr by returning the cursor to column 0 and overwriting, and
 * computes rates for such a line. due() limits how often callers gather figures, show() remembers
 * and draws the text, and suspend() and resume() bracket other output. shownWidth_ records how
 * many columns must be blanked.
 */
#include "common/status_line.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define CANALTOOL_ISATTY _isatty
#define CANALTOOL_FILENO _fileno
#else
#include <unistd.h>
#define CANALTOOL_ISATTY isatty
#define CANALTOOL_FILENO fileno
#endif

namespace canaltool {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(500);

} // namespace

StatusLine::StatusLine()
    : enabled_(CANALTOOL_ISATTY(CANALTOOL_FILENO(stderr)) != 0),
      nextDraw_(std::chrono::steady_clock::now()) {}

StatusLine::~StatusLine() {
  clear();
}

bool StatusLine::due() {
  if (!enabled_) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < nextDraw_) {
    return false;
  }
  // Returning true uses up the turn, so a caller should follow it with show().
  nextDraw_ = now + REDRAW_INTERVAL;
  return true;
}

void StatusLine::show(const std::string &text) {
  // Stored even while suspended, so that resume() draws the latest text.
  text_ = text;
  if (enabled_ && !suspended_) {
    draw(text_);
  }
}

void StatusLine::suspend() {
  if (enabled_ && !suspended_) {
    erase();
    suspended_ = true;
  }
}

void StatusLine::resume() {
  if (enabled_ && suspended_) {
    suspended_ = false;
    if (!text_.empty()) {
      draw(text_);
    }
  }
}

void StatusLine::clear() {
  if (enabled_) {
    erase();
  }
  text_.clear();
}

void StatusLine::draw(const std::string &text) {
  std::string padded = text;
  // Spaces cover the tail of a longer old line: 20 columns followed by 15 needs 5 spaces.
  if (padded.size() < shownWidth_) {
    padded.append(shownWidth_ - padded.size(), ' ');
  }
  std::fprintf(stderr, "\r%s\r", padded.c_str());
  std::fflush(stderr);
  shownWidth_ = text.size();
}

void StatusLine::erase() {
  if (shownWidth_ == 0) {
    return;
  }
  std::fprintf(stderr, "\r%s\r", std::string(shownWidth_, ' ').c_str());
  std::fflush(stderr);
  shownWidth_ = 0;
}

RateMeter::RateMeter() : lastTime_(std::chrono::steady_clock::now()) {}

double RateMeter::update(unsigned long long total) {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - lastTime_).count();
  // Going from 100 to 150 in half a second gives 100 per second. The subtraction is unsigned, so
  // total must not decrease between calls.
  const double rate = seconds > 0 ? static_cast<double>(total - lastTotal_) / seconds : 0.0;
  lastTotal_ = total;
  lastTime_ = now;
  return rate;
}

} // namespace canaltool
