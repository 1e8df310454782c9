/*
 * Joins the method, the quoted display URL and the cause into one string; the cause is copied as
 * it stands.
 */
#include "internal/platform/http/error_frame.h"

#include "internal/platform/http/url.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace platform::http {

std::string ErrorFrame(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text;
  // An empty method adds nothing, so the text then starts with the space.
  for (size_t i = 0; i < method.size(); ++i) {
    text.push_back(i == 0 ? text::AsciiUpper(method[i]) : text::AsciiLower(method[i]));
  }
  text.push_back(' ');
  text += text::Quote(DisplayUrl(url));
  text += ": ";
  text += cause;
  return text;
}

}  // namespace platform::http
