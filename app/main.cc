/*
 * Hands the run to ProgramEntry and exits with its result.
 */
#include "app/program.h"

int main() { return notesum::ProgramEntry(); }
