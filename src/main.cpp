// The process entry: everything happens in the cli module's main.
#include "cli/main.h"

int main(int argc, char** argv, char** envp) { return vantrel::cli::main(argc, argv, envp); }
