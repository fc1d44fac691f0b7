// corvane-keys: see keys_command.h.
#include <iostream>

#include "admin/keys_command.h"

// Hands the arguments and both standard streams to RunKeysCommand and returns its status.
int main(int argc, char** argv) { return corvane::admin::RunKeysCommand(argc, argv, std::cout, std::cerr); }
