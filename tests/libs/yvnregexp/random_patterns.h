// Random extended expressions and subject lines for the property tests of the shortcuts that pass
// over lines without the text every match must hold: small alphabets, so that matches are common,
// and every construct of the syntax (groups, alternations, brackets, escapes, anchors, word
// assertions, back-references and stacked repetitions such as "a+?" or "a+{0,1}").
#pragma once

#include <cstdint>
#include <string>

class RANDOM_PATTERNS {
 public:
  explicit RANDOM_PATTERNS(uint32_t seed) : state_(seed * 2654435761u + 1) {}

  uint32_t next(uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % bound;
  }

  // A pattern of about `budget` pieces; it may fail to compile (an unclosed back-reference).
  std::string pattern(int budget = 6) { return alternatives(budget, 0); }

  // A line over the alphabet of the patterns, in mixed case.
  std::string line(size_t max_length = 14) {
    static const char alphabet[] = "abxABX: .-_0\t";
    std::string text;
    size_t length = next(static_cast<uint32_t>(max_length + 1));
    for (size_t i = 0; i < length; ++i) text += alphabet[next(sizeof alphabet - 1)];
    return text;
  }

 private:
  std::string alternatives(int budget, int depth) {
    std::string text = branch(budget, depth);
    while (next(5) == 0) text += "|" + branch(budget / 2, depth);
    return text;
  }

  std::string branch(int budget, int depth) {
    std::string text;
    int pieces = static_cast<int>(next(static_cast<uint32_t>(budget > 0 ? budget : 1))) + 1;
    for (int i = 0; i < pieces; ++i) text += piece(budget, depth);
    return text;
  }

  std::string piece(int budget, int depth) {
    static const char* const atoms[] = {"a",   "b", "x",     "A",    ":",   " ",   "ab",
                                        "\\.", ".", "[ab]",  "[^a]", "\\w", "\\1", "[[:alpha:]]",
                                        "\\-", "0", "[a-b]", "\\s",  "_",   "xa"};
    static const char* const anchors[] = {"^", "$", "\\b", "\\<", "\\>", "\\B"};
    static const char* const repeats[] = {"*",   "+",    "?",    "{0,1}", "{1,2}",
                                          "{2}", "{,2}", "{1,}", "{0}",   "{3,4}"};
    uint32_t kind = next(10);
    if (kind == 0) return anchors[next(sizeof anchors / sizeof *anchors)];
    std::string atom;
    if (kind == 1 && depth < 3) {
      atom = "(" + alternatives(budget / 2, depth + 1) + ")";
    } else {
      atom = atoms[next(sizeof atoms / sizeof *atoms)];
      // A two-character atom without a group is two pieces; the repetition takes the last.
    }
    int count = next(3) == 0 ? static_cast<int>(next(3)) : 0;
    for (int i = 0; i < count; ++i) atom += repeats[next(sizeof repeats / sizeof *repeats)];
    return atom;
  }

  uint32_t state_;
};
