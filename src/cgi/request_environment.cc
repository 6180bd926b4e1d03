#include "cgi/request_environment.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "collections/this_process.h"

namespace {

// Without a "=", find gives npos and the whole entry counts as the name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool IsRequestVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "AUTH_TYPE",         "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT",   "DOCUMENT_URI",
      "GATEWAY_INTERFACE", "HTTPS",          "PATH_INFO",    "PATH_TRANSLATED", "QUERY_STRING",
      "REMOTE_ADDR",       "REMOTE_HOST",    "REMOTE_IDENT", "REMOTE_PORT",     "REMOTE_USER",
      "REQUEST_METHOD",    "REQUEST_SCHEME", "REQUEST_URI",  "SCRIPT_FILENAME", "SCRIPT_NAME",
      "SERVER_ADDR",       "SERVER_NAME",    "SERVER_PORT",  "SERVER_PROTOCOL",
  };
  static constexpr std::array<std::string_view, 3> kPrefixes = {"HTTP_", "REDIRECT_", "CONTEXT_"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  if (name == "SERVER_SOFTWARE" || name == "SERVER_ADMIN" || name == "SERVER_SIGNATURE") {
    return true;
  }
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

CRequestEnvironment::CRequestEnvironment(const char* const* params, const char* const* inherited) {
  // Looks only at the first `count` entries, the parameters, so a name repeated within `inherited`
  // is kept each time.
  const auto is_given = [this](std::string_view name, std::size_t count) {
    return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count),
                       [name](const std::string& e) { return NameOf(e) == name; });
  };
  for (const char* const* entry = params; entry != nullptr && *entry != nullptr; ++entry) {
    entries_.emplace_back(*entry);
  }
  const std::size_t given = entries_.size();
  for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = NameOf(*entry);
    if (!IsRequestVariable(name) && !is_given(name, given)) entries_.emplace_back(*entry);
  }
  // Pointers wait until entries_ has stopped growing: a reallocation moves short strings' inline
  // bytes and would leave them dangling.
  pointers_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

const char* CRequestEnvironment::Find(std::string_view name) const {
  for (const std::string& entry : entries_) {
    // The size test keeps the index in range. "PATH" does not match "PATH_INFO=/a", whose byte 4
    // is "_". The first match wins.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return entry.c_str() + name.size() + 1;
    }
  }
  return nullptr;
}

CFileIdentity FileIdentityOf(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// By the path the link names rather than the link itself: under a tool that runs the program
// inside its own process (valgrind), only the link's text is the program's; opened, the link
// is the tool. The link itself is the fallback, for a program file that is gone.
CFileIdentity ProgramFileIdentity() {
  const std::string path = ExecutablePath();
  const CFileIdentity named = FileIdentityOf(path.empty() ? nullptr : path.c_str());
  return named.known ? named : FileIdentityOf("/proc/self/exe");
}

namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

TemplateVariable CgiTemplateVariable(const char* script_filename, const char* redirect_status) {
  if (IsSet(script_filename) && !IsSet(redirect_status)) return TemplateVariable::kNone;
  return TemplateVariable::kPathTranslated;
}

TemplateVariable TemplateVariableOf(const CRequestEnvironment& env, const CFileIdentity& program) {
  const char* script = env.Find("SCRIPT_FILENAME");
  if (!IsSet(script)) return TemplateVariable::kPathTranslated;
  // A SCRIPT_FILENAME that cannot be looked at is no program: it names the template, which
  // then cannot be opened (404), rather than letting PATH_TRANSLATED name another file.
  if (!FileIdentityOf(script).IsSameFile(program)) return TemplateVariable::kScriptFilename;
  return CgiTemplateVariable(script, env.Find("REDIRECT_STATUS"));
}
