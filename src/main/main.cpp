// The shell's entry point. It reads no arguments: the environment and the
// files beside it and in its data directory configure it. No update context:
// the update road stays closed in the shipped shell.

#include <chrono>

#include "main/shell.hpp"

int main() { launcher::run_shell(std::chrono::steady_clock::now(), nullptr); }
