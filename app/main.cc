#include "app/report.h"

int main() { return notesum::ProgramEntry(); }
