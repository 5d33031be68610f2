#pragma once

namespace manager::cmd {

// The manager's entry point for every command: parse the command line, load the configuration, create
// the working folders, run the command. Returns the process's exit status.
int entry(int argc, char** argv);

}  // namespace manager::cmd
