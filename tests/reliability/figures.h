// The figures a reliability test measured, printed as one machine-readable line that
// update_figures.py turns into the table of docs/reliability.md:
//   RELIABILITY test=stress build=tsan frames_moved=812345 frames_lost=0 ...
#pragma once

#include <initializer_list>

namespace canalusb::reliability {

struct Figure {
  const char *key;
  double value;
};

void reportFigures(const char *test, std::initializer_list<Figure> figures);

} // namespace canalusb::reliability
