/*
 * Runs the desktop shell with run options built from the same command line.
 */
#include "probe.hpp"

int main(int argc, char** argv) {
  return quorvel::app::shell::run(argc, argv, quorvel::app::shell::probe::options(argc, argv));
}
