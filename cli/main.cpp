// vantry: the companion command.
#include <iostream>

#include "cli/Cli.hpp"

int main(int argc, char** argv) { return vantry::runCommandLine(argc, argv, std::cout, std::cerr); }
