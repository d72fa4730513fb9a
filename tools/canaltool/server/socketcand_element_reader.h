// Splits what a socketcand client writes into its elements, "< ... >".
//
// Between elements white space is ignored. Anything else there is stray text: it is refused
// at its first byte and skipped to the end of its line (or the next '<'). An element is
// refused as unfinished when a newline or another '<' comes before its '>', and as too long
// as soon as it passes MAX_ELEMENT_BYTES; the rest of a long one is skipped to its '>' or the
// end of its line. Nothing is kept beyond MAX_ELEMENT_BYTES, whatever the client sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace canaltool {

struct ClientElement {
  enum class Kind { Complete, Stray, Unfinished, TooLong };
  Kind kind;
  std::string text; // Complete: what stood between '<' and '>'
};

class ElementReader {
public:
  // The longest socketcand command (an add with eight data bytes) takes about 60 bytes.
  static constexpr size_t MAX_ELEMENT_BYTES = 256;

  // Appends to out the elements and refusals that bytes complete.
  void feed(std::string_view bytes, std::vector<ClientElement> &out);

private:
  enum class State { Between, Stray, Inside, Skipping };
  State state_ = State::Between;
  std::string element_;
};

} // namespace canaltool
