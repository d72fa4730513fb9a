/*
 * Words the warning about an incomplete recording, and reads text lines of bounded length for the
 * text formats.
 */
#include "formats/capture_reader.h"

namespace canaltool {

std::string recordingNotes(const std::string &path, bool cutShort, std::uint64_t skipped) {
  std::string text;
  if (cutShort) {
    text = path + " ends inside a block (cut short?): replayed up to its last whole frame";
  }
  if (skipped > 0) {
    text += (text.empty() ? path + ": " : "; ") + std::to_string(skipped) +
            " packets skipped (not classic CAN data or remote frames)";
  }
  return text;
}

bool readTextLine(FILE *in, std::string &line) {
  line.clear();
  int c = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    // Bytes past the limit are still read but dropped, so an overlong line ends at its own
    // newline.
    if (line.size() < MAX_TEXT_LINE) {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // A last line without a newline still counts.
  return c != EOF || !line.empty();
}

} // namespace canaltool
