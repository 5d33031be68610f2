/*
 * Passes the command line to entry and returns its exit status.
 */
#include "manager/backend/cmd/entry.hpp"

int main(int argc, char** argv) { return manager::cmd::entry(argc, argv); }
