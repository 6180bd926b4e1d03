// CTemplateDoc: loading a template from a file or a text, walking, searching and editing the
// element list, and writing the page.
#include "template/template_doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "collections/unique_fd.h"
#include "template/char_stream.h"
#include "template/tokenizer.h"

namespace {

constexpr std::size_t kReadBlockBytes = 1 << 16;

// The whole file, byte for byte; false when it cannot be opened as a file. A directory opens
// on Linux but holds no template, so it counts as a file that cannot be opened.
bool ReadTemplateFile(const CString& path, std::string& bytes) {
  // O_CLOEXEC: the mailer we may start later must not inherit the template.
  CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.IsValid()) return false;
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  // The size is a hint only (the file may change, or be a pipe): read until the end.
  std::size_t used = 0;
  bytes.resize(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1
                                     : kReadBlockBytes);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd.Get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input where it happened, as the end of the file would.
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

// Creates the file 0644 whatever the umask, or truncates it (keeping its mode) when it exists.
CUniqueFd CreateOutputFile(const CString& name) {
  constexpr mode_t kMode = 0644;
  // A file removed or created by someone else between the two opens: try again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    CUniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kMode));
    if (fd.IsValid()) {
      // The umask may have taken bits away at creation.
      if (::fchmod(fd.Get(), kMode) != 0) return CUniqueFd();
      return fd;
    }
    if (errno != EEXIST) return CUniqueFd();
    fd.Reset(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (fd.IsValid()) return fd;
    if (errno != ENOENT) return CUniqueFd();
  }
  return CUniqueFd();
}

void WriteElements(const CElementList& elements, std::FILE* out) {
  for (const CTemplateElement& element : elements) element.WriteElement(out);
}

}  // namespace

CTemplateDoc::CTemplateDoc(const CString& path) {
  std::string bytes;
  if (!ReadTemplateFile(path, bytes)) return;
  LoadFromMemory(bytes);
}

CTemplateDoc::CTemplateDoc(const CElementList& elements) : status_(0), elements_(elements) {}

CTemplateDoc CTemplateDoc::FromText(std::string_view text) {
  CTemplateDoc doc;
  doc.LoadFromMemory(text);
  return doc;
}

void CTemplateDoc::LoadFromMemory(std::string_view text) {
  status_ = 0;
  CCharStream stream(text);
  CTemplateElement element;
  for (;;) {
    ReadElement(stream, element);
    if (!element.IsComplete()) break;
    elements_.push_back(std::move(element));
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

bool CTemplateDoc::FindElement(std::string_view tag_name, CTemplateElement& out) const {
  for (const CTemplateElement& element : elements_) {
    if (element.GetTagName().EqualsNoCase(tag_name)) {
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
    const CString& name = elements_[i].GetTagName();
    if (name.EqualsNoCase(name1) || name.EqualsNoCase(name2) || name.EqualsNoCase(name3)) {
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
    if (element.GetTagName().EqualsNoCase(tag_name)) {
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
  if (output_name_.IsEmpty()) {
    WriteElements(elements_, out);
    return out;
  }
  CUniqueFd fd = CreateOutputFile(output_name_);
  if (!fd.IsValid()) return out;
  std::FILE* file = ::fdopen(fd.Get(), "w");
  if (file == nullptr) return out;
  fd.Release();  // the stream owns the descriptor now
  WriteElements(elements_, file);
  std::fclose(file);
  return out;
}
