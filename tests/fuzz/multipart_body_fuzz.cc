// Fuzzes the multipart/form-data reader with bodies as a client may send them: the input's
// first line is the CONTENT_TYPE, the rest the body. Checks what the form and the upload folder
// rely on: every part lies inside the body, no name, file name or type holds a line break or a
// zero byte (they reach the page and the database), and the files of a form, saved in a
// folder of the fuzzer's own, are all gone when the list goes.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/multipart_body.h"
#include "cgi/multipart_form.h"

namespace {

bool HoldsLineBreakOrZero(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A folder of the fuzzer's own, empty after every input, removed when the fuzzer ends.
struct CUploadFolder {
  CUploadFolder() {
    char name[] = "/tmp/tabloom-multipart-fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~CUploadFolder() { (void)rmdir(path.c_str()); }
  std::string path;
};

const std::string& UploadFolder() {
  static const CUploadFolder folder;
  return folder.path;
}

bool FolderIsEmpty(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view content_type =
      line_end == std::string_view::npos ? input : input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  std::string boundary;
  std::size_t files = 0;
  if (ReadMultipartBoundary(content_type, boundary).IsOk()) {
    if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) std::abort();
    std::vector<CMultipartPart> parts;
    if (ParseMultipartBody(body, boundary, parts).IsOk()) {
      for (const CMultipartPart& part : parts) {
        if (part.data.data() < body.data() ||
            part.data.data() + part.data.size() > body.data() + body.size()) {
          std::abort();
        }
        if (HoldsLineBreakOrZero(part.name) || HoldsLineBreakOrZero(part.content_type) ||
            (part.filename && HoldsLineBreakOrZero(*part.filename))) {
          std::abort();
        }
        if (part.filename && (!part.filename->empty() || !part.data.empty())) ++files;
      }
    }
  }

  {
    const CFormFieldList list = BuildMultipartForm(content_type, body, UploadFolder().c_str());
    if (!list.IsBodyRefused() && list.UploadCount() != files) std::abort();
    if (list.IsBodyRefused() && (list.Size() != 0 || list.UploadCount() != 0)) std::abort();
  }
  if (!FolderIsEmpty(UploadFolder())) std::abort();
  return 0;
}
