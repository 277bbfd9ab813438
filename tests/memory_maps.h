// What /proc/self/maps says of the page that holds an address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

// The permissions ("r-xp", "r--s", ...) of the mapping that holds Address;
// empty when no mapping does.
inline std::string Permissions(const void* Address) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  const auto Where = reinterpret_cast<uintptr_t>(Address);
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Perms[8] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %7s", &Start, &End, Perms) == 3 && Where >= Start && Where < End) {
      return Perms;
    }
  }
  return "";
}
