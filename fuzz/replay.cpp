/*
 * Implements the shared harness support: a failed check reports its location and aborts,
 * Initialize forwards to a harness's optional initializer, and ReplayMain reads each stored input
 * whole and hands it through RunOne to the harness's LLVMFuzzerTestOneInput.
 */
#include "fuzz/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace parvel::fuzz {

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

void Initialize(int* argc, char*** argv) {
  // LLVMFuzzerInitialize is declared weak, so its address is null when no harness defines it;
  // calling it without this test would jump to null.
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(argc, argv);
}

void RunOne(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

namespace {

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // Binary mode and istreambuf_iterator keep every byte, including NUL and CR, so the harness sees
  // exactly the stored input.
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Named first, so that a failing check shows which input broke it.
  std::fprintf(stderr, "%s\n", path.c_str());
  RunOne(input);
  return true;
}

}  // namespace

int ReplayMain(int argc, char** argv) {
  if (argc < 2) {
    std::ostringstream all;
    all << std::cin.rdbuf();
    RunOne(all.str());
    return 0;
  }
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    std::error_code ec;
    // The error_code overloads keep a missing path from throwing; such a path goes to RunFile,
    // which reports it and fails the run.
    if (std::filesystem::is_directory(root, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      // Sorting fixes the run order regardless of the order the directory iterator lists entries
      // in.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (!RunFile(f)) return 1;
        ++runs;
      }
    } else {
      if (!RunFile(root)) return 1;
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  // An empty folder or an empty argument list of files gives zero runs, which counts as failure.
  return runs == 0 ? 1 : 0;
}

}  // namespace parvel::fuzz
