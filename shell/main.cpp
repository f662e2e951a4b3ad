/*
 * Passes the parsed command line to main_entry and returns its result.
 */
#include "shell/desktop.hpp"

int main(int argc, char** argv) { return cvx::shell::main_entry(cvx::shell::ReadStartOptions(argc, argv)); }
