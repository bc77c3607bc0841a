// The program: checks the library as it links it, or through its shared object.
#ifdef WITH_PLUGIN
int PluginCheck();

int main() { return PluginCheck(); }
#else
#include "check.h"

int main() { return CheckLibrary("program"); }
#endif
