// PLACEHOLDER until the x86-64 translation lands.
#include "quorix/quorix.h"
void TQuorix::InstallNativeCode() {}
long double TQuorix::CalcChecked(const Extended* Values, int32_t High) const { return Calc(Values, High); }
