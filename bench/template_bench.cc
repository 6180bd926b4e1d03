// Template reading speed. Generates two templates of several megabytes (a table page whose
// tags all carry attributes, field references and entities; a text page of paragraphs with
// inline markup), then times the tokenizer over memory, the loader from a file (in this
// process, and in a fresh process as a CGI request meets it: every page of the element list
// is new memory there), the reading of the tags' attributes as the engine and the renderer ask
// for them, and the page writer. Prints the median MB/s of several runs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "template/char_stream.h"
#include "template/template_doc.h"
#include "template/tokenizer.h"

extern char** environ;

namespace {

constexpr std::size_t kTemplateBytes = 16u << 20;
constexpr int kRuns = 9;

class CRandom {
 public:
  unsigned Next(unsigned below) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 8) % below;
  }

 private:
  unsigned state_ = 12345;
};

std::string GenerateTablePage() {
  CRandom random;
  std::string text = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\r\n<HTML><BODY>\r\n";
  for (int row = 0; text.size() < kTemplateBytes; ++row) {
    text += "<!-- row " + std::to_string(row) + " -- generated --->-->\r\n";
    text += "<QUERY DSN=\"Default\" NAME=q" + std::to_string(row) +
            " SQL='SELECT name, price FROM item WHERE id={id} AND qty &gt; 3'>\r\n";
    text += "<TR CLASS=\"r" + std::to_string(row % 7) + "\" ALIGN=left>\r\n";
    for (int cell = 0; cell < 6; ++cell) {
      text += "  <TD WIDTH=\"" + std::to_string(random.Next(300)) + "\" BGCOLOR=#FFEECC>";
      switch (random.Next(4)) {
        case 0:
          text += "<FIELD NAME=name FORMAT=\"html\">";
          break;
        case 1:
          text += "Caf\xE9 &amp; cr&egrave;me &#169; " + std::string(random.Next(80), 'x');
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
  return text + "</BODY></HTML>\r\n";
}

std::string GenerateTextPage() {
  CRandom random;
  static const char* const kWords[] = {"the",    "engine", "reads", "a",   "template", "and",
                                       "writes", "one",    "page",  "for", "every",    "request"};
  std::string text = "<HTML>\n<HEAD><TITLE>Notes</TITLE></HEAD>\n<BODY>\n";
  for (int section = 0; text.size() < kTemplateBytes; ++section) {
    text += "<H2 ID=s" + std::to_string(section) + ">Section " + std::to_string(section) +
            "</H2>\n<!-- section " + std::to_string(section) + " -->\n";
    for (int paragraph = 0; paragraph < 4; ++paragraph) {
      text += "<P>";
      const unsigned words = 20 + random.Next(60);
      for (unsigned w = 0; w < words; ++w) {
        switch (random.Next(16)) {
          case 0:
            text += "<B>bold</B> ";
            break;
          case 1:
            text += "<A HREF=\"item.html?id=" + std::to_string(random.Next(1000)) + "\">link</A> ";
            break;
          case 2:
            text += "&amp; ";
            break;
          default:
            text += kWords[random.Next(12)];
            text += ' ';
            break;
        }
      }
      text += "</P>\n";
    }
  }
  return text + "</BODY>\n</HTML>\n";
}

double MedianRate(std::size_t bytes, const std::function<double()>& run_seconds) {
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) rates.push_back(bytes / run_seconds() / 1e6);
  return Median(rates);
}

// The child side of a fresh-process run: loads the file once and prints the seconds.
int LoadOnce(const char* path) {
  std::size_t elements = 0;
  const double seconds = SecondsOf([&] {
    const CTemplateDoc doc{CString(path)};
    elements = doc.GetElements().size();
  });
  std::printf("%.9f %zu\n", seconds, elements);
  return 0;
}

double FreshProcessSeconds(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string self = "/proc/self/exe";
  std::string flag = "--load-once";
  std::string file = path;
  char* argv[] = {self.data(), flag.data(), file.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char buffer[128] = {};
  const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got <= 0 || status != 0) std::exit(1);
  return std::strtod(buffer, nullptr);
}

void Measure(const char* name, const std::string& text) {
  char path[] = "/tmp/template_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("template file");
    std::exit(1);
  }
  close(fd);

  std::size_t elements = 0;
  const double tokenizer = MedianRate(text.size(), [&] {
    return SecondsOf([&] {
      CCharStream stream(text);
      CTemplateElement element;
      elements = 0;
      for (ReadElement(stream, element); element.IsComplete(); ReadElement(stream, element)) {
        ++elements;
      }
    });
  });
  const double loader = MedianRate(
      text.size(), [&] { return SecondsOf([&] { const CTemplateDoc doc{CString(path)}; }); });
  const double fresh = MedianRate(text.size(), [&] { return FreshProcessSeconds(path); });
  const CTemplateDoc doc{CString(path)};
  // As a walk meets them: every tag handed out as a copy (its attributes still unread), asked
  // for its brace flag and one attribute by name, and walked whole when the flag is set.
  std::size_t attributes = 0;
  const double attribute_reader = MedianRate(text.size(), [&] {
    return SecondsOf([&] {
      attributes = 0;
      CTagAttribute attribute;
      for (const CTemplateElement& element : doc.GetElements()) {
        if (element.GetTagNameView().empty()) continue;
        CTemplateElement copy = element;
        if (!copy.GetAttributeValue("NAME").IsEmpty()) ++attributes;
        if (!copy.HasBraceAttributes() || !copy.StartAttributes()) continue;
        while (copy.NextAttribute(attribute)) ++attributes;
      }
    });
  });
  std::FILE* sink = std::fopen("/dev/null", "w");
  const double writer =
      MedianRate(text.size(), [&] { return SecondsOf([&] { doc.WriteDoc(sink); }); });
  std::fclose(sink);
  unlink(path);

  std::printf("%s: %.1f MB, %zu elements (%.1f bytes each)\n", name, text.size() / 1e6, elements,
              static_cast<double>(text.size()) / elements);
  std::printf("  %-44s %8.0f\n", "tokenizer (ReadElement loop, memory)", tokenizer);
  std::printf("  %-44s %8.0f\n", "loader (CTemplateDoc from a file)", loader);
  std::printf("  %-44s %8.0f\n", "loader, each run in a fresh process", fresh);
  std::printf("  %-44s %8.0f\n", "attributes (copy, lookup, walk when braced)", attribute_reader);
  std::printf("  %-44s %8.0f\n", "writer (WriteDoc to /dev/null)", writer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) return LoadOnce(argv[2]);
  std::printf("median MB/s of %d runs\n", kRuns);
  Measure("table page", GenerateTablePage());
  Measure("text page", GenerateTextPage());
  return 0;
}
