/*
 * Spells out line breaks character by character; a backslash already in the text passes through
 * unchanged, not doubled.
 */
#include "cmd/check/one_line.h"

namespace check {

std::string OneLine(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace check
