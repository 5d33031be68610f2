/*
 * Hands the arguments to entry and returns its exit status.
 */
#include "services/notifications/cmd/app.hpp"

int main(int argc, char** argv) { return services::notifications::cmd::entry(argc, argv); }
