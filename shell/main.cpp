#include "shell/desktop.hpp"

int main() { return cvx::shell::main_entry(); }
