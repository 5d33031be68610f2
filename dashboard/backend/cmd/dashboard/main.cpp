/*
 * Passes the process arguments to dashboard::cmd::entry and returns its exit status.
 */
#include "dashboard/backend/cmd/app.hpp"

int main(int argc, char** argv) { return dashboard::cmd::entry(argc, argv); }
