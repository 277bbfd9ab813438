// PLACEHOLDER until the decimal conversion lands.
#include "platform/sysutils.h"
bool TextToFloat(std::string_view, long double& V, int& E) { V = 0; E = 1; return false; }
