// A shared object of the program's own with the static library linked into it.
#include "check.h"

int PluginCheck() { return CheckLibrary("shared object"); }
