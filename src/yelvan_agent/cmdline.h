// Long-option command-line parser with argument permutation, in the manner of getopt_long.
#pragma once

#include <span>
#include <string>
#include <vector>

constexpr int YVN_NO_ARGUMENT = 0;
constexpr int YVN_REQUIRED_ARGUMENT = 1;

// One accepted long option; `val` is what yvn_getopt_long returns when it is found.
struct YVN_OPTION {
  const char* name;
  int has_arg;
  int val;
};

// Parser position, kept by the caller between calls. Start with a fresh record per argument list.
struct YVN_GETOPT_STATE {
  int optind = 1;            // next argument to look at; after the end, the first non-option
  std::string optarg;        // argument of the option just returned
  int optopt = 0;            // option letter (or long option value) of the last error, 0 if none
  int longindex = -1;        // row of the long option just returned, -1 for short ones
  bool print_errors = true;  // write the error texts with yvn_error
  std::string error;         // text of the last error, kept whether printed or not

  // Internal: position inside a group of short options and the block of skipped non-options.
  size_t nextchar = 0;
  int first_nonopt = 1;
  int last_nonopt = 1;
};

// Returns the next option of `args` (args[0] is the program): its letter or long value, '?' after
// an error (the text is in state.error and, with print_errors, written with yvn_error), or -1 at
// the end. Non-options are moved behind the options; "--" ends the options. `args` is reordered
// in place.
int yvn_getopt_long(std::vector<std::string>& args, const char* shortopts,
                    std::span<const YVN_OPTION> longopts, YVN_GETOPT_STATE& state);
