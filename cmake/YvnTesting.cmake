# Unit-test helpers: GoogleTest natively from Debian's package, built from its sources when cross-compiling.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    # Third-party code: keep our warning flags off it.
    target_compile_options(${t} PRIVATE -w)
  endforeach()
  # googletest's own build already defines the GTest:: aliases.
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Headers every unit test may include as "support/<name>.h".
add_library(yvn_test_support INTERFACE)
target_include_directories(yvn_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests)

# yvn_test(<name> SOURCES <files...> DEPS <targets...>)
# Natively every test case is its own CTest test; under Wine the whole executable is one test,
# since discovery cannot run the cross-built program at build time and one Wine process per
# executable keeps the run short.
function(yvn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE yvn_settings yvn_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
