// CTemplateDoc: loading a template from a file or a text, walking, searching and editing the
// element list, and writing the page.
#include "template/template_doc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "collections/inserted_text.h"
#include "collections/regular_file.h"
#include "collections/unique_fd.h"
#include "template/char_stream.h"
#include "template/output_file.h"
#include "template/source_position.h"
#include "template/tokenizer.h"

namespace {

// The element list of a large template, and the template's bytes, are tens of megabytes of
// fresh memory, and faulting that in 4 KiB pages costs more than reading the template. Where
// the system grants transparent huge pages on request, ask for them; elsewhere nothing
// changes.
void AdviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePageBytes = 2u << 20;
  if (bytes < 2 * kHugePageBytes) return;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

struct CFileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view View() const { return std::string_view(data.get(), size); }
};

// The whole file, byte for byte; false when it cannot be opened as a file. A directory opens
// on Linux but holds no template, so it counts as a file that cannot be opened. The file is
// read, not mapped: a template edited while it is served would make a mapping fault.
bool ReadTemplateFile(const CString& path, CFileBytes& bytes) {
  // A template is a regular file: a FIFO, a device or a socket "cannot be opened", since a
  // FIFO nobody writes to would hold the request forever and /dev/zero would fill the memory.
  // O_CLOEXEC (added by OpenRegularFile): the mailer we may start must not inherit it.
  struct stat info {};
  CResult<CUniqueFd> opened =
      OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY, 0, &info);
  if (!opened.IsOk()) return false;
  const CUniqueFd fd = std::move(opened).Value();
  // The size is a hint only (the file may change while it is read): read until the end.
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  bytes.data = std::make_unique_for_overwrite<char[]>(capacity);
  AdviseHugePages(bytes.data.get(), capacity);
  for (;;) {
    if (bytes.size == capacity) {
      capacity *= 2;
      std::unique_ptr<char[]> larger = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(larger.get(), bytes.data.get(), bytes.size);
      bytes.data = std::move(larger);
    }
    const ssize_t got = ::read(fd.Get(), bytes.data.get() + bytes.size, capacity - bytes.size);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input where it happened, as the end of the file would.
    if (got <= 0) break;
    bytes.size += static_cast<std::size_t>(got);
  }
  return true;
}

// The page's texts are in the engine's form up to here, where the page leaves the engine.
// Returns 0, or the errno of the first write that failed.
// Writes `bytes`; 0, or the error of the write that failed.
int WriteBytes(std::string_view bytes, std::FILE* out) {
  if (bytes.empty()) return 0;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

// Writes `text` as UnmarkInsertedValues gives it back, piece by piece between its marks: a
// large value in the page is not held once more, unmarked, to be written.
int WriteUnmarked(std::string_view text, std::FILE* out) {
  constexpr char kEscape[] = {kInsertMarkEscape};
  constexpr char kBrace[] = {'{'};
  for (;;) {
    const std::size_t mark = text.find(kInsertMarkEscape);
    if (mark == std::string_view::npos || mark + 1 >= text.size()) return WriteBytes(text, out);
    if (const int error = WriteBytes(text.substr(0, mark), out); error != 0) return error;
    std::string_view stands_for;
    std::size_t mark_size = 2;
    switch (text[mark + 1]) {
      case kInsertMarkBrace:
        stands_for = std::string_view(kBrace, 1);
        break;
      case kInsertMarkSelf:
        stands_for = std::string_view(kEscape, 1);
        break;
      case kInsertMarkStart:
        break;
      default:  // no mark: the ESC byte is text
        stands_for = std::string_view(kEscape, 1);
        mark_size = 1;
        break;
    }
    if (const int error = WriteBytes(stands_for, out); error != 0) return error;
    text.remove_prefix(mark + mark_size);
  }
}

int WriteElements(const CElementList& elements, std::FILE* out) {
  for (const CTemplateElement& element : elements) {
    if (const int error = WriteUnmarked(element.GetText().view(), out); error != 0) return error;
  }
  return 0;
}

}  // namespace

CTemplateDoc::CTemplateDoc(const CString& path) {
  CFileBytes bytes;
  if (!ReadTemplateFile(path, bytes)) return;
  LoadFromMemory(bytes.View());
}

CTemplateDoc::CTemplateDoc(const CElementList& elements) : status_(0), elements_(elements) {}

CTemplateDoc CTemplateDoc::FromText(std::string_view text) {
  CTemplateDoc doc;
  doc.LoadFromMemory(text);
  return doc;
}

void CTemplateDoc::LoadFromMemory(std::string_view text) {
  status_ = 0;
  // The template's own ESC bytes are written in the engine's form, so that none of them reads
  // as a mark and the page writer gives each back as it was. A template without one (nearly
  // every template) is read as it is.
  CString encoded;
  if (MayHoldInsertMarks(text)) {
    encoded = EncodeOuterText(text);
    text = encoded.view();
  }
  // Every element but a text run starts with a "<", and every text run but the last ends
  // before one, so twice their count and one more bound the list, with one more slot for the
  // read that ends the loading: reserved at once, no element is moved while the list grows,
  // and the pages of an unused rest are never touched. An element of fewer than 8 bytes on
  // average is no real template ("<a<b" runs): beyond that the list simply grows.
  const std::size_t opens = static_cast<std::size_t>(std::count(text.begin(), text.end(), '<'));
  elements_.reserve(std::min(2 * opens + 2, text.size() / 8 + 2));
  AdviseHugePages(elements_.data(), elements_.capacity() * sizeof(CTemplateElement));
  CCharStream stream(text);
  CLineCounter lines(text.data(), /*engine_form=*/!encoded.IsEmpty());
  for (;;) {
    const char* start = stream.Mark();
    CTemplateElement& element = elements_.emplace_back();
    ReadElement(stream, element);
    if (!element.IsComplete()) {
      elements_.pop_back();
      break;
    }
    element.SetPosition(lines.PositionOf(start));
  }
}

bool CTemplateDoc::StartElements() {
  cursor_ = elements_.empty() ? kNoElement : 0;
  return cursor_ != kNoElement;
}

bool CTemplateDoc::NextElement(CTemplateElement& out) {
  if (cursor_ == kNoElement || cursor_ >= elements_.size()) return false;
  out = elements_[cursor_];
  cursor_ = cursor_ + 1 < elements_.size() ? cursor_ + 1 : kNoElement;
  return true;
}

bool CTemplateDoc::TakeNextElement(CTemplateElement& out) {
  if (cursor_ == kNoElement || cursor_ >= elements_.size()) return false;
  out = std::move(elements_[cursor_]);
  elements_[cursor_] = CTemplateElement();
  cursor_ = cursor_ + 1 < elements_.size() ? cursor_ + 1 : kNoElement;
  return true;
}

bool CTemplateDoc::FindElement(std::string_view tag_name, CTemplateElement& out) const {
  for (const CTemplateElement& element : elements_) {
    if (EqualsIgnoreCase(element.GetTagNameView(), tag_name)) {
      out = element;
      return true;
    }
  }
  return false;
}

bool CTemplateDoc::CollectElements(std::string_view tag_name, CElementList& out,
                                   bool from_start) const {
  return CollectElements(tag_name, tag_name, tag_name, out, from_start);
}

bool CTemplateDoc::CollectElements(std::string_view name1, std::string_view name2,
                                   std::string_view name3, CElementList& out,
                                   bool from_start) const {
  out.clear();
  const std::size_t start = from_start ? 0 : cursor_;
  for (std::size_t i = start; i < elements_.size(); ++i) {
    const std::string_view name = elements_[i].GetTagNameView();
    if (EqualsIgnoreCase(name, name1) || EqualsIgnoreCase(name, name2) ||
        EqualsIgnoreCase(name, name3)) {
      out.push_back(elements_[i]);
    }
  }
  return !out.empty();
}

void CTemplateDoc::AppendElement(const CTemplateElement& element) {
  if (!element.IsComplete()) return;
  elements_.push_back(element);
  status_ = 0;
}

void CTemplateDoc::AppendElement(CTemplateElement&& element) {
  if (!element.IsComplete()) return;
  elements_.push_back(std::move(element));
  status_ = 0;
}

void CTemplateDoc::AddHeaderLine(CString line) {
  assert(std::none_of(line.view().begin(), line.view().end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
  header_lines_.push_back(std::move(line));
}

void CTemplateDoc::RemoveElement(const CTemplateElement& element) {
  if (!element.IsComplete()) return;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].GetText() == element.GetText()) {
      elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(i));
      // The walk goes on with the element that followed the removed one.
      if (cursor_ != kNoElement) {
        if (i < cursor_) --cursor_;
        if (cursor_ >= elements_.size()) cursor_ = kNoElement;
      }
      return;
    }
  }
}

void CTemplateDoc::ReplaceElement(std::string_view tag_name, const CString& text) {
  for (CTemplateElement& element : elements_) {
    if (EqualsIgnoreCase(element.GetTagNameView(), tag_name)) {
      element = CTemplateElement(text);
      return;
    }
  }
}

bool CTemplateDoc::SetOutputName(std::string_view name) {
  const std::size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() > kMaxOutputNameChars) return false;
  output_name_ = CString(name);
  return true;
}

std::FILE* CTemplateDoc::WriteDoc(std::FILE* out) const {
  (void)WriteDocChecked(out);
  return out;
}

CStatus CTemplateDoc::WriteDocChecked(std::FILE* out) const {
  if (!output_name_.IsEmpty()) {
    return WriteOutputFile(output_name_,
                           [this](std::FILE* file) { return WriteElements(elements_, file); });
  }
  int error = WriteElements(elements_, out);
  if (std::fflush(out) != 0 && error == 0) error = errno;
  // The error flag also keeps a failure of what the caller wrote in front (the header).
  if (error == 0 && std::ferror(out)) error = EIO;
  if (error == 0) return CStatus::Ok();
  std::string message = "cannot write the page to ";
  message += out == stdout ? "standard output" : "its stream";
  message += ": ";
  message += std::strerror(error);
  return CStatus::IoError(CString(std::move(message)));
}
