# Compiler settings shared by every target (yvn_settings) and the platform switch (YVN_PLATFORM).
if(WIN32)
  set(YVN_PLATFORM win32)
else()
  set(YVN_PLATFORM posix)
endif()

add_library(yvn_settings INTERFACE)
target_compile_options(yvn_settings INTERFACE -Wall -Wextra)
target_include_directories(yvn_settings INTERFACE ${PROJECT_SOURCE_DIR}/src/libs ${PROJECT_SOURCE_DIR}/src)
if(WIN32)
  # UTF-8 inside, UTF-16 at the edge: every Win32 call is made by its ...W name.
  target_compile_definitions(yvn_settings INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX NOGDI _WIN32_WINNT=0x0601 UNICODE _UNICODE)
else()
  target_compile_definitions(yvn_settings INTERFACE _GNU_SOURCE)
  find_package(Threads REQUIRED)
  target_link_libraries(yvn_settings INTERFACE Threads::Threads)
endif()
if(YVN_BUILD_FUZZERS)
  # Coverage instrumentation for every library, so the fuzzers see into the code they drive.
  target_compile_options(yvn_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(yvn_settings INTERFACE -fsanitize=address,undefined)
endif()
if(YVN_SANITIZE)
  target_compile_options(yvn_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(yvn_settings INTERFACE -fsanitize=address,undefined)
endif()

# yvn_library(<name> SOURCES <files...> [WIN32 <files...>] [POSIX <files...>] [DEPS <targets...>])
# One static library per folder of src/libs; the platform lists pick the win32/ or posix/ side.
function(yvn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;WIN32;POSIX;DEPS;WIN32_LIBS;POSIX_LIBS" ${ARGN})
  if(WIN32)
    set(platform_sources ${ARG_WIN32})
    set(platform_libs ${ARG_WIN32_LIBS})
  else()
    set(platform_sources ${ARG_POSIX})
    set(platform_libs ${ARG_POSIX_LIBS})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES} ${platform_sources})
  target_link_libraries(${name} PUBLIC yvn_settings ${ARG_DEPS} ${platform_libs})
endfunction()

# Boost headers (header-only use). The cross compiler must not see /usr/include as a whole, so it
# gets a folder of its own holding only a link to /usr/include/boost.
add_library(yvn_boost_headers INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(yvn_boost_root ${CMAKE_BINARY_DIR}/boost-include)
  file(MAKE_DIRECTORY ${yvn_boost_root})
  if(NOT EXISTS ${yvn_boost_root}/boost)
    file(CREATE_LINK /usr/include/boost ${yvn_boost_root}/boost SYMBOLIC)
  endif()
  target_include_directories(yvn_boost_headers SYSTEM INTERFACE ${yvn_boost_root})
endif()
