// Runs a fuzz entry point without libFuzzer: every seed file of the given folder as it is, then
// a fixed number of deterministic byte mutations of each, so that CI exercises the parser on
// malformed input in every build (the sanitizer build included).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int kMutationsPerSeed = 400;

std::string Mutate(std::string input, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    const std::size_t pos = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 4) {
      case 0:  // flip a byte
        if (!input.empty()) input[pos] = static_cast<char>(rng());
        break;
      case 1:  // insert a byte
        input.insert(input.begin() + static_cast<long>(pos), static_cast<char>(rng()));
        break;
      case 2:  // drop a run
        if (!input.empty()) input.erase(pos, 1 + rng() % 16);
        break;
      default:  // cut the input short
        input.resize(pos);
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds{std::string()};
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::mt19937 rng(20261222);
  std::size_t runs = 0;
  for (const std::string& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      const std::string input = Mutate(seed, rng);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      ++runs;
    }
  }
  std::cout << seeds.size() << " seeds, " << runs << " mutations\n";
  return 0;
}
