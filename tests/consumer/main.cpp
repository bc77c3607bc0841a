// The program: checks the library as it links it, and through the plugin when there is one.
#include "check.h"

#ifdef WITH_PLUGIN
int PluginCheck();
#endif

int main() {
#ifdef WITH_PLUGIN
  return PluginCheck();
#else
  return CheckLibrary("program");
#endif
}
