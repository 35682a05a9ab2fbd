// Benchmark input shared by the JSON and active-check benchmarks: an "active checks" answer.
#pragma once

#include <cstddef>
#include <string>

// An answer of about `target_size` bytes: log items as a server sends them, then a few regexps.
// With `key` "k" instead of "key" every element lacks its key and is skipped after the walk.
inline std::string active_checks_answer(size_t target_size, const std::string& key = "key") {
  std::string text = "{\"response\":\"success\",\"data\":[";
  for (int i = 0; text.size() < target_size; i++) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += "{\"" + key + "\":\"log[C:\\\\logs\\\\app" + n + ".log,\\\"error|fatal\\\",,100]\",";
    text += "\"key_orig\":\"log[{$LOGDIR}\\\\app" + n + ".log,\\\"error|fatal\\\",,100]\",";
    text += "\"delay\":" + std::to_string(30 + i % 60) +
            ",\"lastlogsize\":" + std::to_string(1048576 + i) + ",\"mtime\":0}";
  }
  text += "],\"regexp\":[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) text += ',';
    text += "{\"name\":\"errors" + std::to_string(i) +
            "\",\"expression\":\"^(ERROR|FATAL) [0-9]+\",\"expression_type\":3,"
            "\"exp_delimiter\":\",\",\"case_sensitive\":1}";
  }
  text += "]}";
  return text;
}
