/*
 * Hands the arguments to run_transfer and returns its status to the system.
 */
#include "driver/program.h"

int main(int argc, char** argv) {
    return run_transfer(argc, argv);
}
