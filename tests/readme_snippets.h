// The complete programs among the README's C++ blocks, compiled from the
// README itself (tests/readme_snippets.py): the line each begins on, and its
// main.
#pragma once

#include <vector>

struct TReadmeProgram {
  int Line;
  int (*Main)();
};

const std::vector<TReadmeProgram>& ReadmePrograms();
