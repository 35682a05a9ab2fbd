// What this executable was built from, as shown by --version: the revision and the date and time
// of the build (both from git when built from a checkout, see build_info.cmake).
#pragma once

const char* build_revision();
const char* build_date();
const char* build_time();
