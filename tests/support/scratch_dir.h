// The scratch folder of the running unit test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

// Makes a new empty folder for the running test under the temporary folder and returns it. Its
// name holds `prefix`, the suite, the test and a random number: runs side by side (other builds,
// other trees, a death test's child) stay apart, and a parameterised test's '/' becomes '_' so
// that the folder is one level deep and removing it removes all of it.
inline std::filesystem::path make_scratch_dir(std::string_view prefix) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "_" + info->test_suite_name() + "_" + info->name() +
                     "_" + std::to_string(std::random_device{}());
  for (char& c : name) {
    if ('/' == c) c = '_';
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
