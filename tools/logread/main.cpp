/*
 * Hands the command line to logread_main and exits with its result.
 */
#include "logread.h"

int main(int argc, char **argv) { return logread_main(argc, argv); }
