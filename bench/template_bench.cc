// Template reading speed: generates a template of several megabytes (tags with quoted,
// unquoted and referencing attributes, comments, declarations, CRLF text runs), then times the
// tokenizer over memory, the loader from a file and the page writer, and prints the median
// MB/s of several runs of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "template/char_stream.h"
#include "template/template_doc.h"
#include "template/tokenizer.h"

namespace {

constexpr std::size_t kTemplateBytes = 16u << 20;
constexpr int kRuns = 9;

std::string GenerateTemplate() {
  std::string text;
  text.reserve(kTemplateBytes + 4096);
  text += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\r\n<HTML><HEAD>\r\n";
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int row = 0; text.size() < kTemplateBytes; ++row) {
    text += "<!-- row " + std::to_string(row) + " -- generated --->-->\r\n";
    text += "<QUERY DSN=\"Default\" NAME=q" + std::to_string(row) +
            " SQL='SELECT name, price FROM item WHERE id={id} AND qty &gt; 3'>\r\n";
    text += "<TR CLASS=\"r" + std::to_string(row % 7) + "\" ALIGN=left>\r\n";
    for (int cell = 0; cell < 6; ++cell) {
      text += "  <TD WIDTH=\"" + std::to_string(next() % 300) + "\" BGCOLOR=#FFEECC>";
      switch (next() % 4) {
        case 0:
          text += "<FIELD NAME=name FORMAT=\"html\">";
          break;
        case 1:
          text += "Caf\xE9 &amp; cr&egrave;me &#169; " + std::string(next() % 80, 'x');
          break;
        case 2:
          text += "<A HREF=\"page.html?id={id}&amp;p=" + std::to_string(cell) + "\">more</A>";
          break;
        default:
          text += "{price} EUR";
          break;
      }
      text += "</TD>\r\n";
    }
    text += "</TR>\r\n";
  }
  text += "</HTML>\r\n";
  return text;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median MB/s of `kRuns` runs of `work` over `bytes` bytes.
double TimeRuns(std::size_t bytes, const std::function<void()>& work) {
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    rates.push_back(static_cast<double>(bytes) / seconds / 1e6);
  }
  return Median(rates);
}

}  // namespace

int main() {
  const std::string text = GenerateTemplate();
  char path[] = "/tmp/template_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("template file");
    return 1;
  }
  close(fd);

  std::size_t elements = 0;
  const double tokenizer = TimeRuns(text.size(), [&] {
    CCharStream stream(text);
    CTemplateElement element;
    elements = 0;
    for (ReadElement(stream, element); element.IsComplete(); ReadElement(stream, element)) {
      ++elements;
    }
  });

  std::size_t loaded = 0;
  const double loader = TimeRuns(text.size(), [&] {
    const CTemplateDoc doc{CString(path)};
    loaded = doc.GetElements().size();
  });

  const CTemplateDoc doc{CString(path)};
  std::FILE* sink = std::fopen("/dev/null", "w");
  const double writer = TimeRuns(text.size(), [&] { doc.WriteDoc(sink); });
  std::fclose(sink);
  unlink(path);

  if (loaded != elements) {
    std::fprintf(stderr, "loader kept %zu elements, tokenizer read %zu\n", loaded, elements);
    return 1;
  }
  std::printf("template: %.1f MB, %zu elements, median of %d runs\n", text.size() / 1e6, elements,
              kRuns);
  std::printf("%-34s %10s\n", "stage", "MB/s");
  std::printf("%-34s %10.0f\n", "tokenizer (ReadElement, memory)", tokenizer);
  std::printf("%-34s %10.0f\n", "loader (CTemplateDoc from a file)", loader);
  std::printf("%-34s %10.0f\n", "writer (WriteDoc to /dev/null)", writer);
  return 0;
}
