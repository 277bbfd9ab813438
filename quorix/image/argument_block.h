// Argument-block function code: the bodies code generation writes itself,
// chosen by the function's name. Internal to code generation; quorix.h does
// not include this header.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorix {

// The length of the body written for a function of this (upper-case) name,
// 0 when there is none: the size pass adds it up before emission.
int32_t GeneratedBodySize(std::string_view Name);

// The eight functions that take any number of arguments (min, max, mean and
// the variance family): their bodies keep the argument count in EDX.
bool IsStatisticsFunction(std::string_view Name);

}  // namespace quorix
