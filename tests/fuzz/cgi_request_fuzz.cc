// Fuzzes the CGI request channel over an environment and a request body as a web server (or a
// client through it) may hand them over. The input is the environment entries, each ended by a
// NUL, up to the first 0x1E byte; the rest is standard input.
//
// What the request relies on: the document root is what PATH_TRANSLATED has before PATH_INFO;
// the environment snapshot holds only entries as they are, within their limits; a body is
// refused exactly when it announces more than the limit, and nothing is read past the length
// it announces; CONTENT_LENGTH reads as strtoll reads it, saturating instead of wrapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi_request_io.h"
#include "cgi/form_field_list.h"
#include "collections/name_value_array.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The first entry's value, as getenv would find it; null when there is none.
const char* Variable(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.c_str() + name.size() + 1;
    }
  }
  return nullptr;
}

void CheckContentLength(const char* text) {
  errno = 0;
  const long long expected = std::strtoll(text, nullptr, 10);
  const bool overflowed = errno == ERANGE;
  const std::int64_t length = ParseContentLength(text);
  if (!overflowed) {
    Check(length == expected);
  } else {
    Check(length == (expected > 0 ? INT64_MAX : -INT64_MAX));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\x1E');
  std::string_view listed = input.substr(0, split);
  const std::string_view body =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  std::vector<std::string> entries;
  while (!listed.empty()) {
    const std::size_t end = listed.find('\0');
    entries.emplace_back(listed.substr(0, end));
    listed.remove_prefix(end == std::string_view::npos ? listed.size() : end + 1);
  }
  std::vector<const char*> environment;
  for (const std::string& entry : entries) environment.push_back(entry.c_str());
  environment.push_back(nullptr);

  const int in = ::memfd_create("body", MFD_CLOEXEC);
  if (in < 0) return 0;
  Check(::write(in, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
  Check(::lseek(in, 0, SEEK_SET) == 0);
  std::FILE* out = std::fopen("/dev/null", "we");
  Check(out != nullptr);

  {
    CCgiRequestIO io(environment.data(), in, out);

    const char* translated = Variable(entries, "PATH_TRANSLATED");
    const char* info = Variable(entries, "PATH_INFO");
    const std::string_view translated_text = translated ? translated : "";
    const std::size_t info_length = info ? std::strlen(info) : 0;
    const std::string_view root = io.GetDocumentRoot().view();
    if (info_length <= translated_text.size()) {
      Check(root == translated_text.substr(0, translated_text.size() - info_length));
    } else {
      Check(root.empty());
    }
    CString path;
    io.GetTranslatedPath(path);
    Check(path.view() == translated_text);

    const CNameValueArray& snapshot = io.GetEnvironmentSnapshot();
    Check(snapshot.Size() <= entries.size());
    for (std::size_t i = 0, e = 0; i < snapshot.Size(); ++i, ++e) {
      // An empty name or value is stored as absent.
      const CNameValuePair& pair = snapshot.At(i);
      const std::string name = pair.HasName() ? pair.Name()->str() : "";
      const std::string value = pair.HasValue() ? pair.Value()->str() : "";
      Check(name.size() <= kMaxEnvNameBytes && value.size() <= kMaxEnvValueBytes);
      // In environment order, each one entry as it is.
      while (e < entries.size() && entries[e] != name + "=" + value && entries[e] != name) ++e;
      Check(e < entries.size());
    }

    CNameValueArray cookies;
    io.ReadCookies(cookies);

    std::unique_ptr<CFormFieldList> fields;
    io.ReadFormData(fields);
    const char* query = Variable(entries, "QUERY_STRING");
    const char* content_length = Variable(entries, "CONTENT_LENGTH");
    const off_t consumed = ::lseek(in, 0, SEEK_CUR);
    if (query != nullptr && *query != '\0') {
      Check(fields != nullptr && !fields->IsBodyRefused() && consumed == 0);
    } else if (content_length == nullptr || *content_length == '\0' ||
               ParseContentLength(content_length) < 0) {
      Check(fields == nullptr && consumed == 0);
    } else {
      CheckContentLength(content_length);
      const auto announced = static_cast<std::uint64_t>(ParseContentLength(content_length));
      const std::uint64_t limit = ParseMaxBody(Variable(entries, kMaxBodyVariable));
      Check(fields != nullptr);
      Check(fields->IsBodyRefused() == (announced > limit));
      if (fields->IsBodyRefused()) {
        Check(consumed == 0);
        Check(fields->GetAnnouncedBodyBytes() == announced && fields->GetBodyLimitBytes() == limit);
      } else {
        Check(static_cast<std::uint64_t>(consumed) <= announced);
        Check(static_cast<std::uint64_t>(consumed) ==
              std::min<std::uint64_t>(announced, body.size()));
      }
    }
  }
  std::fclose(out);
  ::close(in);
  return 0;
}
