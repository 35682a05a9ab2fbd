// Result codes shared by the whole agent and their names for debug records.
#pragma once

constexpr int SUCCEED = 0;
constexpr int FAIL = -1;
constexpr int NOTSUPPORTED = -2;
constexpr int NETWORK_ERROR = -3;
constexpr int TIMEOUT_ERROR = -4;
constexpr int AGENT_ERROR = -5;
constexpr int GATEWAY_ERROR = -6;
constexpr int CONFIG_ERROR = -7;

// "SUCCEED", "FAIL", ... or "unknown".
const char* result_code_name(int result);

// Fixed texts of the program.
constexpr const char* YVN_TITLE = "Yelvan Agent Win32 (service)";
constexpr const char* YVN_VERSION = "2.2.9rc1";
constexpr const char* YVN_REVISION = "0";
constexpr const char* YVN_REVDATE = "15 December 2014";
constexpr const char* YVN_SERVICE_NAME = "Yelvan Agent";
