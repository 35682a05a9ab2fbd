// What every match of an expression must hold: sets of texts found by walking the expression with
// the grammar of the translator, for the line search to look for before the full matcher runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A set holds at most this many texts; larger ones are no use to the search.
constexpr size_t REQUIRED_TEXTS_MAX = 16;

// The texts of which every match of `pattern` (a POSIX extended expression that compiles) holds at
// least one: one text, or one per branch of an alternation. Empty when nothing can be relied on.
// With `icase` the texts are to be compared without regard to ASCII case (they are lower case).
std::vector<std::string> required_texts(std::string_view pattern, bool icase);

// The best few of such sets, the one of required_texts first; empty like it.
std::vector<std::vector<std::string>> required_text_choices(std::string_view pattern, bool icase);

// Whether `candidate` is the better set for a search than `best`: its shortest text is longer, or
// as long with fewer texts. A set that is empty, or larger than REQUIRED_TEXTS_MAX, or holds an
// empty text, is no better than any.
bool better_required_texts(const std::vector<std::string>& candidate,
                           const std::vector<std::string>& best);

// ASCII upper-case letters to lower case; every other byte as it is.
constexpr unsigned char ascii_fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
