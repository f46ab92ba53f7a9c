// The program's entry: everything happens in run_main (see main/startup.h).
#include "main/startup.h"

int main() { return vantrel::run_main(); }
