/*
 * Passes the process arguments to entry and exits with its result.
 */
#include "logkeeper/cmd/app.hpp"

int main(int argc, char** argv) { return logkeeper::cmd::entry(argc, argv); }
