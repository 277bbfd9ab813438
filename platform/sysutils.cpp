// PLACEHOLDER until the platform lands.
#include "platform/sysutils.h"
std::string FloatToStrF(long double, TFloatFormat, int, int) { return {}; }
std::string FloatToStr(long double) { return {}; }
std::string IntToStr(int64_t V) { return std::to_string(V); }
TDateTime Now() { return 0; }
TDateTime Time() { return 0; }
void DecodeTime(TDateTime, uint16_t& H, uint16_t& M, uint16_t& S, uint16_t& MS) { H = M = S = MS = 0; }
std::string FormatLongTime(TDateTime) { return {}; }
