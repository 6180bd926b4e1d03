// The error page of a failed request and the error log of the built-in page.
#include "errors/error_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/response_header.h"
#include "collections/inserted_text.h"
#include "collections/replace_file.h"
#include "collections/status.h"
#include "collections/unique_fd.h"
#include "errors/failure_record.h"
#include "resources/resource_strings.h"

const char kBuiltInErrorPage[] =
    "<html><head><title>Database Access Error</title></head><body bgcolor=#FFFFFF>"
    "<table width=100&#037; cellspacing=0 cellpadding=10 border=0 bgcolor=#C0C0C0><tr><td>"
    "<table width=100&#037; cellspacing=0 cellpadding=10 border=1 bgcolor=#C0C0C0><tr><td>"
    "<table width=100&#037; border=0 bgcolor=#C0C0C0><tr><td><font face=arial size=3><center>"
    "<b>Database Access Error</b></center></font><br><center>Please try again.<form>"
    "<input type=button name=OK value=OK OnClick=history.back()></form></center></td></tr>"
    "</table></td></tr></table></td></tr></table></body></html>";

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The low 16 bits of the decimal number at the start of `text` (blanks and a sign first;
// reading stops at the first other byte; no digits is 0). The arithmetic wraps modulo 2^16
// whatever the number of digits, so every number that differs from a code by a multiple of
// 65536 serves that code, however long it is written.
std::int16_t ReadErrorCode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint16_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

CStatus LogFailure(const char* step, int error) {
  return CStatus::IoError(CString(std::string(step) + ": " + std::strerror(error)));
}

// The log is replaced whole (ReplaceFileWhole): a reader, or a second request failing at the
// same moment, only ever sees one whole text, and a symbolic link planted at the log's name is
// replaced, not followed. A new log is 0600: the text can hold request values and database
// diagnostics, which only the web server's user (and the administrator) should read. A log
// that is there keeps its mode and owner, as the administrator set them (a group that reads
// the logs, say).
CStatus ReplaceErrorLog(std::string_view text) {
  const std::optional<CReplaceFailure> failure =
      ReplaceFileWhole(kErrorLogName, text, ReplacedMode::kKept);
  if (!failure.has_value()) return CStatus::Ok();
  static constexpr const char* kSteps[] = {"cannot create a temporary file", "write", "close",
                                           "rename", "cannot set the mode of a temporary file"};
  return LogFailure(kSteps[static_cast<int>(failure->step)], failure->error);
}

// A site that wants a history (TABLOOM_ERROR_LOG=append): one record per failure, its time,
// a space and the text, then a line feed, added in one write so that records of requests
// failing at the same moment never interleave. When the log has grown past
// kMaxAppendedLogBytes it becomes kOldErrorLogName (replacing the one before) and a new log
// begins. O_NOFOLLOW: a symbolic link planted at the log's name is not written through.
CStatus AppendErrorLog(std::string_view text) {
  struct stat info {};
  if (::lstat(kErrorLogName, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) >= kMaxAppendedLogBytes) {
    // Two requests may both see the full log; the second rename finds it gone, which is fine.
    (void)std::rename(kErrorLogName, kOldErrorLogName);
  }
  CUniqueFd fd(::open(kErrorLogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.IsValid()) return LogFailure("open", errno);
  std::string record = IsoTime(std::time(nullptr)).str();
  record += ' ';
  record += text;
  record += '\n';
  const ssize_t written = ::write(fd.Get(), record.data(), record.size());
  const int write_error = errno;
  fd.Reset();
  if (written < 0) return LogFailure("write", write_error);
  if (static_cast<std::size_t>(written) != record.size()) return LogFailure("write", ENOSPC);
  return CStatus::Ok();
}

// The log is the only record of a built-in page's error; when it cannot be written, one line
// on standard error says so, which a web server keeps in its own error log.
void WriteErrorLog(const CString& error_text, const CFailureSettings& settings) {
  const CString plain = UnmarkInsertedValues(error_text);
  const CStatus status =
      settings.append_log ? AppendErrorLog(plain.view()) : ReplaceErrorLog(plain.view());
  if (status.IsOk()) return;
  const std::string line = std::string("tabloom: the error log ") + kErrorLogName +
                           " could not be written (" + status.Message().str() + ")\n";
  // One write: a line of its own even when other processes share the stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A held document of the page file at `path`, or null when it cannot be opened.
std::unique_ptr<CTemplateDoc> LoadPage(const CString& path) {
  auto page = std::make_unique<CTemplateDoc>(path);
  if (!page->IsLoaded()) page.reset();
  return page;
}

const CTemplateElement* ChooseErrorPageElement(const CResourceStringTable& strings,
                                               const CElementList& error_page_elements,
                                               std::int16_t error_code) {
  const CString& code_name = strings.Get(kResAttrErrorCode);
  const CTemplateElement* chosen = nullptr;
  for (const CTemplateElement& element : error_page_elements) {
    const CString code = element.GetAttributeValue(code_name);
    if (!code.IsEmpty() && ReadErrorCode(code) == error_code) {
      chosen = &element;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const CTemplateElement& element : error_page_elements) {
      if (element.GetAttributeValue(code_name).IsEmpty()) {
        chosen = &element;
        break;
      }
    }
  }
  return chosen;
}

// The status the chosen element gives its page: 0 (none) when it names none, or one a page may
// not state; an error page is shown whatever its element says.
int ChosenStatus(const CResourceStringTable& strings, const CTemplateElement& chosen) {
  const CString status =
      UnmarkInsertedValues(chosen.GetAttributeValue(strings.Get(kResAttrStatus)));
  return ReadPageStatus(status.view()).value_or(0);
}

}  // namespace

CString FindErrorPagePath(const CResourceStringTable& strings,
                          const CElementList& error_page_elements, const CString& document_root,
                          std::int16_t error_code) {
  const CTemplateElement* chosen = ChooseErrorPageElement(strings, error_page_elements, error_code);
  if (chosen == nullptr) return CString();
  // The names are the template's, in the engine's form; a file's name is their bytes.
  CString file = UnmarkInsertedValues(chosen->GetAttributeValue(strings.Get(kResAttrErrorFile)));
  if (!file.IsEmpty()) return file;
  // No separator is added: the attribute normally begins with "/" itself.
  return document_root +
         UnmarkInsertedValues(chosen->GetAttributeValue(strings.Get(kResAttrErrorFileRoot)));
}

std::unique_ptr<CTemplateDoc> BuildErrorPage(const CResourceStringTable& strings,
                                             const CTemplateDoc& template_doc,
                                             const CString& error_text,
                                             const CString& document_root, std::int16_t error_code,
                                             const CFailureSettings& settings) {
  // The documented answer to exhausted memory is no page (the driver then writes a message
  // of its own), so the standard library's exception stops here.
  try {
    std::unique_ptr<CTemplateDoc> page;
    CElementList error_pages;
    int status = 0;
    if (template_doc.CollectElements(strings.Get(kResTagErrorPage).view(), error_pages, true)) {
      const CString path = FindErrorPagePath(strings, error_pages, document_root, error_code);
      if (!path.IsEmpty()) page = LoadPage(path);
      // The status is the error's, not its file's: vendor_error.html standing in for a page
      // that cannot be opened states it too.
      if (const CTemplateElement* chosen =
              ChooseErrorPageElement(strings, error_pages, error_code)) {
        status = ChosenStatus(strings, *chosen);
      }
    }
    if (!page) page = LoadPage(kVendorErrorPageName);
    if (page) {
      page->SetStatusCode(status);
      // The text keeps its insert marks: the page writer removes them as the page leaves.
      page->ReplaceElement(strings.Get(kResTagErrorText).view(), error_text);
      return page;
    }
    page = std::make_unique<CTemplateDoc>(CTemplateDoc::FromText(kBuiltInErrorPage));
    WriteErrorLog(error_text, settings);
    return page;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool IsBuiltInErrorPage(const CTemplateDoc& page) {
  std::string_view rest = kBuiltInErrorPage;
  for (const CTemplateElement& element : page.GetElements()) {
    const std::string_view text = element.GetText().view();
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
  }
  return rest.empty();
}
