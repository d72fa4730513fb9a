/*
 * Reads text lines, storing at most MAX_TEXT_LINE characters but consuming the rest, so the next
 * call starts on a new line.
 */
#include "formats/recording_reader.h"

namespace canaltool {

bool readTextLine(FILE *in, std::string &line) {
  line.clear();
  int c = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    if (line.size() < MAX_TEXT_LINE) {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return c != EOF || !line.empty();
}

} // namespace canaltool
