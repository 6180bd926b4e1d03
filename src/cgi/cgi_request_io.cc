#include "cgi/cgi_request_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "cgi/cookie_parser.h"
#include "cgi/multipart_body.h"
#include "cgi/multipart_form.h"
#include "cgi/response_header.h"
#include "template/template_doc.h"

extern char** environ;

namespace {

// The names of the two variables that say where the template is, by TemplateVariable.
struct CTemplateVariableNames {
  const char* path;
  const char* url_path;
};
CTemplateVariableNames NamesOf(TemplateVariable variable) {
  if (variable == TemplateVariable::kScriptFilename) return {"SCRIPT_FILENAME", "SCRIPT_NAME"};
  return {"PATH_TRANSLATED", "PATH_INFO"};
}

const char* StatusLine(HttpStatus status) {
  switch (status) {
    case HttpStatus::kBadRequest:
      return "Status: 400 Bad Request\n";
    case HttpStatus::kForbidden:
      return "Status: 403 Forbidden\n";
    case HttpStatus::kNotFound:
      return "Status: 404 Not Found\n";
    case HttpStatus::kPayloadTooLarge:
      return "Status: 413 Payload Too Large\n";
    case HttpStatus::kInternalServerError:
      return "Status: 500 Internal Server Error\n";
    case HttpStatus::kOk:
      break;
  }
  return "";
}

// The body is read in pieces of this size into a buffer that grows with what arrives, so an
// announced length costs nothing until the bytes are really there.
constexpr std::size_t kBodyChunkBytes = 64 * 1024;
// Address space set aside for the body at once (the default limit): no byte of it is used
// before it arrives, and a body up to this size is never moved while it is read.
constexpr std::uint64_t kBodyReserveBytes = kDefaultMaxBodyBytes;

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* FindVariable(const char* const* environment, const char* name) {
  const std::size_t name_length = std::strlen(name);
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, name_length) == 0 && (*entry)[name_length] == '=') {
      return *entry + name_length + 1;
    }
  }
  return nullptr;
}

void TakeSnapshot(const char* const* environment, CNameValueArray& snapshot) {
  if (environment == nullptr) return;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    if (name.size() > kMaxEnvNameBytes || value.size() > kMaxEnvValueBytes) continue;
    snapshot.AddPair(name, value);
  }
}

// Reads at most `limit` bytes of the body until it ends. Never more than `limit`: whatever
// follows the body is not ours to consume.
std::string ReadBody(const CCgiRequestIO::CBodyReader& read_body, std::uint64_t limit) {
  std::string body;
  // Reserved once, so the buffer is never copied while it grows; reserved pages that no byte
  // reaches are never touched and cost no memory.
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kBodyReserveBytes)));
  std::uint64_t remaining = limit;
  while (remaining > 0) {
    const std::size_t want =
        remaining < kBodyChunkBytes ? static_cast<std::size_t>(remaining) : kBodyChunkBytes;
    const std::size_t used = body.size();
    body.resize(used + want);
    const long got = read_body(body.data() + used, want);
    if (got <= 0) {  // end of input, or an unreadable body: a shorter text
      body.resize(used);
      break;
    }
    body.resize(used + static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
  }
  return body;
}

}  // namespace

std::int64_t ParseContentLength(const char* text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  while (IsCSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int digit = *text - '0';
    if (magnitude > (kMax - digit) / 10) {
      magnitude = kMax;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  return negative ? -magnitude : magnitude;
}

std::uint64_t ReadCountSetting(const char* text, std::uint64_t fallback) {
  if (text == nullptr) return fallback;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return fallback;
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? value : fallback;
}

std::uint64_t ParseMaxBody(const char* text) {
  return ReadCountSetting(text, kDefaultMaxBodyBytes);
}

CString DescribeRefusedBody(const CFormFieldList& fields) {
  if (fields.GetRefusal() != CFormFieldList::Refusal::kTooLarge) {
    return CString("request body not read: " + fields.GetRefusalReason().str());
  }
  return CString("request body of " + std::to_string(fields.GetAnnouncedBodyBytes()) +
                 " bytes not read: more than " + kMaxBodyVariable + " (" +
                 std::to_string(fields.GetBodyLimitBytes()) + " bytes)");
}

CCgiRequestIO::CCgiRequestIO(TemplateVariable template_variable)
    : CCgiRequestIO(nullptr, STDIN_FILENO, stdout, template_variable) {}

CCgiRequestIO::CCgiRequestIO(const char* const* environment, int input_fd, std::FILE* output,
                             TemplateVariable template_variable)
    : CCgiRequestIO(
          environment,
          [input_fd](char* buffer, std::size_t size) -> long {
            for (;;) {
              const ssize_t got = ::read(input_fd, buffer, size);
              if (got >= 0 || errno != EINTR) return static_cast<long>(got);
            }
          },
          output, template_variable) {}

CCgiRequestIO::CCgiRequestIO(const char* const* environment, CBodyReader read_body,
                             std::FILE* output, TemplateVariable template_variable)
    : environment_(environment),
      read_body_(std::move(read_body)),
      output_(output),
      template_variable_(template_variable) {
  TakeSnapshot(environment_ != nullptr ? environment_ : environ, environment_snapshot_);

  const CTemplateVariableNames names = NamesOf(template_variable_);
  const char* translated = GetLiveVariable(names.path);
  const char* info = GetLiveVariable(names.url_path);
  const std::string_view translated_text = translated != nullptr ? translated : "";
  const std::size_t info_length = info != nullptr ? std::strlen(info) : 0;
  if (info_length <= translated_text.size()) {
    document_root_ = CString(translated_text.substr(0, translated_text.size() - info_length));
  }
}

const char* CCgiRequestIO::GetLiveVariable(const char* name) const {
  if (environment_ == nullptr) return std::getenv(name);
  return FindVariable(environment_, name);
}

const char* const* CCgiRequestIO::GetEnvironment() const {
  return environment_ != nullptr ? environment_ : environ;
}

void CCgiRequestIO::ReadCookies(CNameValueArray& cookies) {
  CString header;
  if (!environment_snapshot_.LookupValue("HTTP_COOKIE", header)) return;
  ParseCookieHeader(header, cookies);
}

void CCgiRequestIO::GetTranslatedPath(CString& path) {
  path.Empty();
  if (template_variable_ == TemplateVariable::kNone) return;
  if (template_variable_ == TemplateVariable::kScriptFilename) {
    // Path info after the template's own URL path names no file of it: the request is for a
    // page the site does not have, as under an Action, where the same URL names no file.
    // (A server that passes the whole URL path as PATH_INFO too passes it as SCRIPT_NAME.)
    const char* info = GetLiveVariable("PATH_INFO");
    const char* script_name = GetLiveVariable("SCRIPT_NAME");
    if (info != nullptr && *info != '\0' &&
        (script_name == nullptr || std::strcmp(info, script_name) != 0)) {
      return;
    }
  }
  if (const char* translated = GetLiveVariable(NamesOf(template_variable_).path)) {
    path = translated;
  }
}

void CCgiRequestIO::ReadFormData(std::unique_ptr<CFormFieldList>& fields) {
  fields.reset();
  const char* query = GetLiveVariable("QUERY_STRING");
  if (query != nullptr && *query != '\0') {
    fields = std::make_unique<CFormFieldList>(query);
    return;
  }
  const char* content_length = GetLiveVariable("CONTENT_LENGTH");
  if (content_length == nullptr || *content_length == '\0') return;
  const std::int64_t length = ParseContentLength(content_length);
  if (length < 0) return;
  const std::uint64_t announced = static_cast<std::uint64_t>(length);
  const std::uint64_t limit = ParseMaxBody(GetLiveVariable(kMaxBodyVariable));
  if (announced > limit) {
    // Judged on the announced length alone, so nothing of the body is read; and since reading
    // never goes past the announced length, no request makes us hold more than the limit.
    fields = std::make_unique<CFormFieldList>(CFormFieldList::RefusedBody(announced, limit));
    return;
  }
  // A form with a file input: its parts, read whole (the limit above bounds them all, files
  // included), and its files saved in the folder this request's environment names.
  const char* content_type = GetLiveVariable("CONTENT_TYPE");
  if (content_type != nullptr && IsMultipartFormData(content_type)) {
    const std::string body =
        ReadBody(read_body_, std::min<std::uint64_t>(announced, kMaxFormTextBytes));
    fields = std::make_unique<CFormFieldList>(
        BuildMultipartForm(content_type, body, GetLiveVariable(kUploadDirVariable)));
    return;
  }
  // The list ends the text at its first zero byte, as the body would end as a C text; bytes
  // past what a list can hold are left unread.
  fields = std::make_unique<CFormFieldList>(CFormFieldList::FromOwnedText(
      ReadBody(read_body_, std::min<std::uint64_t>(announced, kMaxFormTextBytes))));
}

void CCgiRequestIO::Reserved(std::uintptr_t /*value*/) {}

void CCgiRequestIO::WriteHeader(const CTemplateDoc* page) {
  if (page == nullptr || page->GetContentType().IsEmpty()) {
    std::fputs("Content-type: text/html\n", output_);
  } else {
    std::fprintf(output_, "Content-type: %s\n", page->GetContentType().c_str());
  }
  if (response_status_ != HttpStatus::kOk || page == nullptr || page->GetStatusCode() == 0) {
    // The program's own status wins: it is set for the program's own failure pages only.
    std::fputs(StatusLine(response_status_), output_);
  } else if (const char* reason = StatusReason(page->GetStatusCode()); reason != nullptr) {
    std::fprintf(output_, "Status: %d %s\n", page->GetStatusCode(), reason);
  }
  if (page == nullptr) {
    std::fputs("\n", output_);
    return;
  }
  if (!page->GetLocation().IsEmpty()) {
    std::fprintf(output_, "Location: %s\n", page->GetLocation().c_str());
  }
  for (const CString& line : page->GetHeaderLines()) {
    std::fwrite(line.data(), 1, line.Length(), output_);
    std::fputc('\n', output_);
  }
  std::fputs("\n", output_);
}

void CCgiRequestIO::WriteErrorPage(const CString& text) {
  WriteHeader(nullptr);
  // Written, never formatted: an error text quotes request input and database messages, and a
  // "%" in them must reach the page as it is.
  std::fwrite(text.data(), 1, text.Length(), output_);
  std::fflush(output_);
}

void CCgiRequestIO::WritePage(const CTemplateDoc& page) {
  // The page's own lines (the cookies it sets) go before the empty line; a page without any
  // keeps the header exactly as an error page has it.
  WriteHeader(&page);
  // Out before the body: an output file may be this very stream (/dev/stdout), written through
  // a descriptor of its own.
  std::fflush(output_);
  page_write_status_ = page.WriteDocChecked(output_);
  std::fflush(output_);
}
