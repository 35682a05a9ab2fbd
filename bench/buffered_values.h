// Benchmark input shared by the value buffer benchmarks: values as the checks give them.
#pragma once

#include <cstdint>
#include <string>

#include "yelvan_agent/active/buffered_value.h"

// Value i: a log line with its progress for even i, a plain number between them; the clock moves
// on one second every `per_second` values.
inline BUFFERED_VALUE sample_value(int i, int per_second) {
  BUFFERED_VALUE v;
  v.host = "win-host-01.example.com";
  if (i % 2 == 0) {
    v.key = "log[C:\\logs\\app.log,\"error|fatal\",,100]";
    v.value = "2024-05-01 12:00:00 ERROR request " + std::to_string(i) + " failed: timeout";
    v.lastlogsize = 1048576u + static_cast<uint64_t>(i) * 64;
    v.persistent = 1;
  } else {
    v.key = "system.cpu.util[,user]";
    v.value = "3.141593";
  }
  v.clock = 1714564800 + i / per_second;
  v.ns = 123456789 + i;
  return v;
}
