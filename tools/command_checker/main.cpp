/*
 * Hands the command line to run_command_checker and exits with its status.
 */
#include "command_checker.h"

int main(int argc, char** argv) {
    return run_command_checker(argc, argv);
}
