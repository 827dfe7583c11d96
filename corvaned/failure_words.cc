/*
 * Joins a failure kind and an optional message with a blank, then turns each blank into an
 * underscore; tabs and newlines stay.
 */
#include "corvaned/failure_words.h"

#include <fmt/format.h>

namespace corvaned {
namespace {

std::string blanks_to_underscores(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

}  // namespace

std::string failure_word(std::string_view kind) {
  return blanks_to_underscores(std::string(kind));
}

std::string failure_word(std::string_view kind, std::string_view message) {
  return blanks_to_underscores(fmt::format("{} {}", kind, message));
}

}  // namespace corvaned
