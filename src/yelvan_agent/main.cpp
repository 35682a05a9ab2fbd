// Entry point of yelvan_vadido.
#include "yelvan_agent/platform_process.h"
#include "yelvan_agent/yelvan_vadido.h"

int main(int argc, char** argv) { return yelvan_vadido_main(command_line_arguments(argc, argv)); }
