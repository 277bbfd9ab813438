// Without libFuzzer (the g++ build) a fuzz target is a plain program that runs
// the inputs named on its command line: files, or directories whose files it
// runs in name order. The normal build replays the seed corpora this way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

void RunFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t Inputs = 0;
  for (int I = 1; I < argc; ++I) {
    const fs::path Path = argv[I];
    std::vector<fs::path> Files;
    if (fs::is_directory(Path)) {
      for (const auto& Entry : fs::directory_iterator(Path)) {
        if (Entry.is_regular_file()) Files.push_back(Entry.path());
      }
      std::sort(Files.begin(), Files.end());
    } else if (fs::exists(Path)) {
      Files.push_back(Path);
    } else {
      std::printf("no inputs in %s\n", argv[I]);  // a regression directory not made yet
    }
    for (const fs::path& File : Files) RunFile(File);
    Inputs += Files.size();
  }
  std::printf("%zu inputs run\n", Inputs);
  return Inputs > 0 ? 0 : 2;
}
