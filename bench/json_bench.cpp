// Benchmarks of JSON: building an "agent data" upload and reading an "active checks" answer.
#include <benchmark/benchmark.h>

#include <string>

#include "active_checks_answer.h"
#include "yvncommon/common.h"
#include "yvnjson/json.h"

namespace {

// 1,000 buffered values written as the upload message, field by field.
void BM_JsonBuildAgentData(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    JSON_BUILDER j;
    // Each pass starts with a fresh builder, so setting it up and freeing it are part of the
    // measured time.
    json_builder_init(j, 4096);
    json_builder_add_string(j, "request", "agent data", JSON_TYPE_STRING);
    json_builder_add_array(j, "data");
    for (int i = 0; i < count; i++) {
      // Elements of an array have no name, hence the null; the fields that follow go into this
      // object until it is closed.
      json_builder_add_object(j, nullptr);
      json_builder_add_string(j, "host", "win-host-01.example.com", JSON_TYPE_STRING);
      json_builder_add_string(j, "key", "log[C:\\logs\\app.log,\"error|fatal\",,100]",
                              JSON_TYPE_STRING);
      json_builder_add_string(j, "value", "2024-05-01 12:00:00 ERROR request failed: timeout",
                              JSON_TYPE_STRING);
      // Positions step by 64 so that the digits vary: 1048576 for the first value, 1112512 for i =
      // 999.
      json_builder_add_uint64(j, "lastlogsize", 1048576u + static_cast<uint64_t>(i) * 64);
      json_builder_add_uint64(j, "clock", 1714564800u + static_cast<uint64_t>(i));
      json_builder_add_uint64(j, "ns", 123456789);
      json_builder_close(j);
    }
    // Ends "data", which makes the next "clock" and "ns" members of the message itself and not of
    // its last value.
    json_builder_close(j);
    json_builder_add_uint64(j, "clock", 1714564900);
    json_builder_add_uint64(j, "ns", 987654321);
    // The size has to be taken before json_builder_free gives up the buffer.
    bytes = j.buffer.size();
    benchmark::DoNotOptimize(j.buffer.data());
    json_builder_free(j);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonBuildAgentData)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_JsonReadActiveChecks(benchmark::State& state) {
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)));
  // These are the names active_checks_answer writes with its default key, in the same order, so no
  // look-up here is for an absent field.
  static const char* const item_fields[] = {"key", "key_orig", "delay", "lastlogsize", "mtime"};
  static const char* const regexp_fields[] = {"name", "expression", "expression_type",
                                              "exp_delimiter", "case_sensitive"};
  // One string serves all look-ups of all passes, each overwriting the value before it.
  std::string value;
  size_t items = 0;
  for (auto _ : state) {
    JSON_READER reader, array, item;
    // The order matters: the look-ups need the reader that json_reader_open fills, and || stops at
    // the first failure, so the error text belongs to the step that failed.
    if (json_reader_open(text.c_str(), reader) != SUCCEED ||
        json_reader_value_by_name(reader, "response", value, JSON_BUFFER_SIZE) != SUCCEED ||
        json_reader_brackets_by_name(reader, "data", array) != SUCCEED) {
      state.SkipWithError(json_last_error());
      break;
    }
    // Reset in each pass, so the "items" counter reports the elements of one answer and not a sum
    // over the iterations.
    items = 0;
    // A null position asks for the first element, a null result ends the walk. The increment also
    // runs after `continue`, so an element that does not open is still counted.
    for (const char* p = json_reader_next(array, nullptr); p != nullptr;
         p = json_reader_next(array, p), items++) {
      if (json_reader_open_brackets(p, item) != SUCCEED) continue;
      for (const char* name : item_fields) {
        json_reader_value_by_name(item, name, value, JSON_BUFFER_SIZE);
      }
    }
    // `array` and `item` are used again, which is fine because the walk over "data" has ended. An
    // answer without "regexp" would only skip this part.
    if (json_reader_brackets_by_name(reader, "regexp", array) == SUCCEED) {
      for (const char* p = json_reader_next(array, nullptr); p != nullptr;
           p = json_reader_next(array, p)) {
        if (json_reader_open_brackets(p, item) != SUCCEED) continue;
        for (const char* name : regexp_fields) {
          json_reader_value_by_name(item, name, value, JSON_BUFFER_SIZE);
        }
      }
    }
    benchmark::DoNotOptimize(value.data());
  }
  state.counters["items"] = static_cast<double>(items);
  // The real text length is used because it exceeds the requested size: items are added until
  // 1048576 bytes are reached, then the regexps follow.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadActiveChecks)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Validation and the walk over every element of "data", each opened, without look-ups.
void BM_JsonWalkActiveChecks(benchmark::State& state) {
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    JSON_READER reader, array, item;
    size_t items = 0;
    if (json_reader_open(text.c_str(), reader) == SUCCEED &&
        json_reader_brackets_by_name(reader, "data", array) == SUCCEED) {
      for (const char* p = json_reader_next(array, nullptr); p != nullptr;
           p = json_reader_next(array, p)) {
        // The count gives the walk a visible result; without it and DoNotOptimize the compiler
        // could drop work whose outcome nobody uses.
        items += json_reader_open_brackets(p, item) == SUCCEED ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonWalkActiveChecks)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Validation alone, the first step of reading.
void BM_JsonValidate(benchmark::State& state) {
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json_validate(text, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonValidate)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
