// The stored form data of the main form's formula component, as the form
// file keeps it.
#pragma once

#include <cstdint>
#include <vector>

// The component data of Quorix1 in the binary form stream.
const std::vector<uint8_t>& Quorix1FormData();
