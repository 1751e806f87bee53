/*
 * Hands the command line to run_port_finder and exits with its status.
 */
#include "port_finder.h"

int main(int argc, char** argv) {
    return run_port_finder(argc, argv);
}
