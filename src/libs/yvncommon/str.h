// Text helpers on std::string (trimming, case, lists, formatting, bounded copies) and number
// parsing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "yvnlog/log.h"  // YVN_PRINTF

// Removes trailing characters found in `set`; returns how many were removed.
size_t rtrim_chars(std::string& text, std::string_view set);
// Removes leading characters found in `set`; returns how many were removed.
size_t ltrim_chars(std::string& text, std::string_view set);
// In a `delimiter`-separated list, drops the spaces and tabs around every element ("a , b" ->
// "a,b").
void trim_list_spaces(std::string& text, char delimiter);
// When the text holds a '.', drops trailing '0's and then a '.' left last (10.50 -> 10.5, 10.0 ->
// 10). Texts with an exponent are left alone: their trailing zeros are not a fraction's.
void strip_trailing_zeros(std::string& text);
// In place, with the C library's case mapping.
void str_to_upper(std::string& text);
// Case-insensitive comparison of at most n characters: <0, 0 or >0 like strncasecmp.
int strncase_compare(std::string_view a, std::string_view b, size_t n);
// Offset of the first case-insensitive occurrence (0 for an empty needle), npos when absent.
size_t strcase_find(std::string_view haystack, std::string_view needle);
// SUCCEED when `value` equals one element of the `delimiter`-separated list exactly, else FAIL.
int in_delimited_list(std::string_view list, std::string_view value, char delimiter);
// Replaces text[start..end] (inclusive) by `replacement` and sets `end` to the offset of the last
// character of the replacement (start - 1, wrapping for start 0, when it is empty, so that a
// scanning loop's ++end resumes right after it). Out-of-range spans leave everything unchanged.
void replace_span(std::string& text, size_t start, size_t& end, std::string_view replacement);
// The part after the last '/' or '\'.
std::string_view program_basename(std::string_view path);

// printf-style formatting into a new string.
std::string yvn_format(const char* fmt, ...) YVN_PRINTF(1, 2);
std::string yvn_vformat(const char* fmt, va_list args);
// Appends printf-style output.
void str_append_format(std::string& text, const char* fmt, ...) YVN_PRINTF(2, 3);
// printf-style into a fixed buffer, always terminated when size > 0 (size 0 writes nothing).
// Returns the number of characters written, at most size - 1.
size_t format_into(char* buffer, size_t size, const char* fmt, ...) YVN_PRINTF(3, 4);
// Copies at most size - 1 characters of `text` and terminates (size > 0). Returns text.size(), so
// a result >= size means the copy was cut.
size_t copy_bounded(char* dest, std::string_view text, size_t size);

// Reads unsigned decimal digits from at most n characters of `text`. FAIL on an empty text, n == 0,
// out_size > 8, a non-digit, a value beyond 64 bits or outside [min, max]. On success stores the
// low out_size bytes of the value (little-endian) at `out` when given.
int parse_uint_range(std::string_view text, size_t n, void* out, size_t out_size, uint64_t min,
                     uint64_t max);
// As parse_uint_range over the whole text with no range, after removing a last character found
// in `suffixes` and multiplying by it (K 2^10, M 2^20, G 2^30, T 2^40; the product may wrap).
int parse_uint_suffixed(std::string_view text, std::string_view suffixes, uint64_t* out);
// SUCCEED for [spaces][+|-]digits[.digits][e|E[+|-]digits][spaces] with at least one mantissa
// digit.
int is_decimal_number(std::string_view text);
// Lowercase hexadecimal digit of 0..15; '\0' for other values.
char hex_digit_char(int value);
// Value of '0'-'9' or 'a'-'f'; -1 for anything else (uppercase included).
int hex_digit_value(char c);
