// Long-option command-line parser with argument permutation, in the manner of getopt_long.
#include "yelvan_agent/cmdline.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "yvncommon/str.h"
#include "yvnlog/log.h"

namespace {

// A lone "-" or an empty argument counts as a non-option. "--" does not, so the skipping loop
// stops at it and it gets its own handling.
bool is_non_option(const std::string& arg) { return arg.size() < 2 || arg[0] != '-'; }

// Gives back '?' so that callers can record the error and return in one statement.
int report(YVN_GETOPT_STATE& state, std::string text) {
  state.error = std::move(text);
  if (state.print_errors) yvn_error("%s", state.error.c_str());
  return '?';
}

// Moves the block of skipped non-options [first_nonopt, last_nonopt) behind the options that
// followed it [last_nonopt, optind).
void exchange(std::vector<std::string>& args, YVN_GETOPT_STATE& state) {
  // With {prog, a, b, -x}, first_nonopt 1, last_nonopt 3 and optind 4, the rotation gives {prog,
  // -x, a, b} and the block becomes [2, 4), still ending at optind.
  std::rotate(args.begin() + state.first_nonopt, args.begin() + state.last_nonopt,
              args.begin() + state.optind);
  state.first_nonopt += state.optind - state.last_nonopt;
  state.last_nonopt = state.optind;
}

// Finds the next option argument, permuting past non-options. False at the end of the options.
bool advance_to_option(std::vector<std::string>& args, YVN_GETOPT_STATE& state) {
  const int argc = static_cast<int>(args.size());
  state.last_nonopt = std::min(state.last_nonopt, state.optind);
  state.first_nonopt = std::min(state.first_nonopt, state.optind);

  // Options read since the last call lie between the skipped block and optind, so the block moves
  // behind them. With no block, an empty one starts at optind.
  if (state.first_nonopt != state.last_nonopt && state.last_nonopt != state.optind)
    exchange(args, state);
  else if (state.last_nonopt != state.optind)
    state.first_nonopt = state.optind;

  while (state.optind < argc && is_non_option(args[state.optind])) state.optind++;
  state.last_nonopt = state.optind;

  // Whatever follows "--" is a non-option, even with a leading dash. {prog, a, --, -b} becomes
  // {prog, --, a, -b}, and optind ends at 2, on "a".
  if (state.optind != argc && args[state.optind] == "--") {
    state.optind++;
    if (state.first_nonopt != state.last_nonopt && state.last_nonopt != state.optind)
      exchange(args, state);
    else if (state.first_nonopt == state.last_nonopt)
      state.first_nonopt = state.optind;
    state.last_nonopt = argc;
    state.optind = argc;
  }

  if (state.optind == argc) {
    if (state.first_nonopt != state.last_nonopt) state.optind = state.first_nonopt;
    return false;
  }
  return true;
}

int parse_long_option(std::vector<std::string>& args, std::span<const YVN_OPTION> longopts,
                      YVN_GETOPT_STATE& state) {
  const int argc = static_cast<int>(args.size());
  const std::string whole = args[state.optind];
  const std::string_view text = std::string_view(whole).substr(2);
  const size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);

  int found = -1;
  bool ambiguous = false;
  // An exact name wins at once, even after ambiguous prefixes. Otherwise an abbreviation is
  // accepted when every row it fits has the same has_arg and val as the first such row.
  for (size_t i = 0; i < longopts.size(); i++) {
    const std::string_view candidate = longopts[i].name;
    if (!candidate.starts_with(name)) continue;
    if (candidate.size() == name.size()) {
      found = static_cast<int>(i);
      ambiguous = false;
      break;
    }
    if (found < 0) {
      found = static_cast<int>(i);
    } else if (longopts[found].has_arg != longopts[i].has_arg ||
               longopts[found].val != longopts[i].val) {
      ambiguous = true;
    }
  }

  // Stepping past the argument before the error returns lets the next call continue behind it.
  state.optind++;
  if (ambiguous) {
    state.optopt = 0;
    return report(state, yvn_format("yvn_option `%s' is ambiguous", whole.c_str()));
  }
  if (found < 0) {
    state.optopt = 0;
    return report(state, yvn_format("unrecognized yvn_option `--%s'", std::string(text).c_str()));
  }

  const YVN_OPTION& option = longopts[found];
  state.longindex = found;
  if (eq != std::string_view::npos) {
    if (option.has_arg == YVN_NO_ARGUMENT) {
      state.optopt = option.val;
      return report(state, yvn_format("yvn_option `--%s' doesn't allow an argument", option.name));
    }
    state.optarg = std::string(text.substr(eq + 1));
  } else if (option.has_arg == YVN_REQUIRED_ARGUMENT) {
    if (state.optind >= argc) {
      state.optopt = option.val;
      return report(state, yvn_format("yvn_option `--%s%s' requires an argument", option.name, ""));
    }
    // The next argument is taken as it stands, even when it starts with '-'.
    state.optarg = args[state.optind++];
  }
  return option.val;
}

int parse_short_option(std::vector<std::string>& args, const char* shortopts,
                       YVN_GETOPT_STATE& state) {
  const int argc = static_cast<int>(args.size());
  const std::string& arg = args[state.optind];
  const char c = arg[state.nextchar++];
  const bool group_done = state.nextchar >= arg.size();
  // ':' marks arguments in shortopts, and strchr would find the terminator for '\0', so neither
  // may be looked up as a letter.
  const char* option_def = c == ':' || c == '\0' ? nullptr : std::strchr(shortopts, c);

  if (option_def == nullptr) {
    // The rest of a group stays pending after a bad letter: optind moves on and nextchar returns
    // to 0 only after the last letter.
    if (group_done) {
      state.optind++;
      state.nextchar = 0;
    }
    state.optopt = static_cast<unsigned char>(c);
    return report(state, yvn_format("illegal yvn_option -- %c", c));
  }

  if (option_def[1] != ':') {
    if (group_done) {
      state.optind++;
      state.nextchar = 0;
    }
    return c;
  }

  // The argument is the rest of this group, or else the whole next argument.
  if (!group_done) {
    // For "-cfile", nextchar is 2 here and optarg becomes "file".
    state.optarg = arg.substr(state.nextchar);
    state.optind++;
  } else if (state.optind + 1 >= argc) {
    state.optind++;
    state.nextchar = 0;
    state.optopt = static_cast<unsigned char>(c);
    return report(state, yvn_format("yvn_option requires an argument -- %c", c));
  } else {
    state.optarg = args[state.optind + 1];
    state.optind += 2;
  }
  state.nextchar = 0;
  return c;
}

}  // namespace

int yvn_getopt_long(std::vector<std::string>& args, const char* shortopts,
                    std::span<const YVN_OPTION> longopts, YVN_GETOPT_STATE& state) {
  state.optarg.clear();
  state.optopt = 0;
  state.longindex = -1;
  if (state.optind < 1) state.optind = 1;
  // advance_to_option tests for the end with ==, so a larger optind must be stopped here before it
  // indexes args.
  if (state.nextchar == 0 && state.optind > static_cast<int>(args.size())) return -1;

  // A non-zero nextchar means a group such as "-abc" is half read, so it goes on without permuting
  // args.
  if (state.nextchar == 0) {
    if (!advance_to_option(args, state)) return -1;
    if (args[state.optind][1] == '-') return parse_long_option(args, longopts, state);
    state.nextchar = 1;
  }
  return parse_short_option(args, shortopts, state);
}
