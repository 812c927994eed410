#include "testhost/host.hpp"

int main(int argc, char** argv) { return quorvel::app::testhost::main(argc, argv); }
