// Resource module reading: the whole work of a request's module load (parse, then the 71
// strings) for the shipped resource script, a small generated image, and the largest image the
// format allows (65,535 sections, 131,070 string block entries), which every request would pay
// for if a site installed it. Prints the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "resources/load_resource_strings.h"
#include "resources/pe_image_builder.h"
#include "resources/pe_reader.h"
#include "resources/rc_reader.h"

namespace {

constexpr int kRuns = 9;

double MedianMs(const std::function<bool()>& load) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!load()) {
      std::fprintf(stderr, "module did not load\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

bool LoadImage(const std::string& image) {
  CResult<CPeStringTable> table = CPeStringTable::Read(image);
  return table.IsOk() && LoadResourceStrings(table.Value()) == 1;
}

}  // namespace

int main() {
  std::ifstream in(TABLOOM_SOURCE_DIR "/resources/kelres.rc", std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  const std::string rc = script.str();

  CPeImageLayout small;
  small.filler_sections = 4;
  small.block_entries = 5;
  const std::string small_image = BuildPeImage(small);
  const std::string largest = LargestPeImage();

  std::printf("%-46s %10s %10s\n", "module load (parse + 71 strings)", "bytes", "median ms");
  std::printf("%-46s %10zu %10.3f\n", "shipped resource script kelres.rc", rc.size(),
              MedianMs([&rc] {
                CResult<CStringTableSource> table = ReadRcStringTable(rc);
                return table.IsOk() && LoadResourceStrings(table.Value()) == 1;
              }));
  std::printf("%-46s %10zu %10.3f\n", "image, 5 sections, 5 block entries", small_image.size(),
              MedianMs([&small_image] { return LoadImage(small_image); }));
  std::printf("%-46s %10zu %10.3f\n", "image, 65,535 sections, 131,070 block entries",
              largest.size(), MedianMs([&largest] { return LoadImage(largest); }));
  std::printf("(%d runs each)\n", kRuns);
  return 0;
}
