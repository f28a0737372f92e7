#include "control/server.h"

// Arguments are ignored: every path, tool and default is fixed.
int main() { zelto::run_daemon(); }
