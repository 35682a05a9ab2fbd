// Date and time at which this executable was compiled, as shown by --version.
#pragma once

const char* build_date();
const char* build_time();
