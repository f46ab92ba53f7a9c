// The local backend program's entry: everything happens in run_backend (see backend_main.h).
#include "backend/backend_main.h"

int main() { return vantrel::run_backend(); }
