/*
 * Runs a state machine over the client's bytes, one character at a time. The state and the partial
 * text outlast a call, so an element may arrive in pieces: "< ec" and then "ho >" give one
 * Complete element.
 */
#include "server/socketcand_element_reader.h"

namespace canaltool {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void ElementReader::feed(std::string_view bytes, std::vector<ClientElement> &out) {
  using Kind = ClientElement::Kind;
  for (const char c : bytes) {
    switch (state_) {
    case State::Between:
      if (c == '<') {
        state_ = State::Inside;
        element_.clear();
      } else if (!isBlank(c)) {
        out.push_back({Kind::Stray, {}});
        state_ = State::Stray;
      }
      break;
    case State::Stray:
      if (c == '\n') {
        state_ = State::Between;
      } else if (c == '<') {
        state_ = State::Inside;
        element_.clear();
      }
      break;
    case State::Inside:
      if (c == '>') {
        out.push_back({Kind::Complete, element_});
        state_ = State::Between;
      } else if (c == '\n' || c == '<') {
        out.push_back({Kind::Unfinished, {}});
        // A '<' opens the next element at once: "<send 1<echo>" gives Unfinished and then Complete
        // with "echo".
        state_ = c == '<' ? State::Inside : State::Between;
        element_.clear();
      } else if (element_.size() == MAX_ELEMENT_BYTES) {
        // The '>' is tested earlier, so an element of exactly 256 characters still completes; the
        // 257th is refused.
        out.push_back({Kind::TooLong, {}});
        state_ = State::Skipping;
        element_.clear();
      } else {
        element_.push_back(c);
      }
      break;
    case State::Skipping:
      if (c == '>' || c == '\n') {
        state_ = State::Between;
      }
      break;
    }
  }
}

} // namespace canaltool
