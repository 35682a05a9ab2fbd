// The Windows service layer: running under the service manager, and installing, uninstalling,
// starting and stopping the agent's own service. Platform side in win32/ and posix/.
#pragma once

#include <optional>
#include <string>

// Name of the service ("Yelvan Agent", or "Yelvan Agent [<Hostname>]" with -m); at most 63 bytes.
extern std::string service_name;

// The name of the service that the service manager is starting (or running) in this process;
// std::nullopt in a console, or where there is no service manager to ask.
std::optional<std::string> service_of_this_process();

// Runs the agent under the service manager, or in the console when the process was not started
// by it. Returns when the service has stopped or the dispatcher failed.
void run_service_dispatcher();

// The service commands of the command line; each writes its own messages with yvn_error and
// returns SUCCEED or FAIL. `path` is the first command-line argument.
int install_service(const char* path, int multiple_agents);
int uninstall_service();
int start_service();
int stop_service();
