// The desktop program.
#include "main/run.hpp"

int main(int argc, char** argv) { return quorvel::app::shell::run(argc, argv); }
