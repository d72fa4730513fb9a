/*
 * Takes the driver's error lines into a bounded queue through a C callback and hands out copies of
 * them, so that callers read without holding the lock. The mutex guards the queue between the
 * callback and the readers.
 */
#include "extcap/driver_log.h"

#include <cstdlib>

#include "canalusb/canalusb_log.h"

namespace canaltool {
namespace {

constexpr const char *LINE_PREFIX = "canalusb: error: ";
constexpr const char *ID_REFUSAL = "the adapter's device id is ";

} // namespace

DriverLog::DriverLog(CanalDriver &driver) {
  setHandler_ = reinterpret_cast<SetHandler>(driver.library.symbol("canalusbSetLogHandler"));
  if (setHandler_ != nullptr) {
    setHandler_(&DriverLog::take, this, CANALUSB_LOG_ERROR);
  }
}

DriverLog::~DriverLog() {
  if (setHandler_ != nullptr) {
    // The driver was given this object as the callback's context, so the handler must be withdrawn
    // before the members are destroyed.
    setHandler_(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
  }
}

void DriverLog::take(int, const char *line, void *context) {
  auto *self = static_cast<DriverLog *>(context);
  std::string text = line;
  if (text.rfind(LINE_PREFIX, 0) == 0) {
    text.erase(0, std::string(LINE_PREFIX).size());
  }
  const std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(std::move(text));
  if (self->lines_.size() > MAX_LINES) {
    self->lines_.pop_front();
  }
}

std::vector<std::string> DriverLog::lines() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void DriverLog::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

int DriverLog::reportedDeviceId() {
  // lines() takes the lock itself, so mutex_ must not be held here: it is not recursive.
  for (const std::string &line : lines()) {
    const size_t at = line.find(ID_REFUSAL);
    if (at != std::string::npos) {
      const char *digits = line.c_str() + at + std::string(ID_REFUSAL).size();
      char *end = nullptr;
      const long id = std::strtol(digits, &end, 10);
      // end equals digits when no number follows the phrase; such a line, or an id above 65535, is
      // passed over and the search goes on.
      if (end != digits && id >= 0 && id <= 0xFFFF) {
        return static_cast<int>(id);
      }
    }
  }
  return -1;
}

} // namespace canaltool
