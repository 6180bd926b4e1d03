#include "cgi/uploaded_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr int kNameAttempts = 8;

// "tabloom-upload-" and 32 hexadecimal digits of the kernel's random bytes: a name that nobody
// can guess in time to put something of theirs there first (O_EXCL refuses it if they do).
bool NewFileName(std::string& name) {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  name = "tabloom-upload-";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return true;
}

CString Describe(const std::string& what, int error) {
  return CString(what + ": " + std::strerror(error));
}

}  // namespace

CResult<std::unique_ptr<CUploadedFiles>> CUploadedFiles::Open(std::string folder) {
  CUniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.IsValid()) {
    return CStatus::IoError(Describe("the upload folder " + folder + " cannot be opened", errno));
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return std::unique_ptr<CUploadedFiles>(
      new CUploadedFiles(std::move(folder), std::move(directory)));
}

CUploadedFiles::~CUploadedFiles() {
  for (const CFile& file : files_) {
    if (!file.kept) (void)::unlinkat(directory_.Get(), file.name.c_str(), 0);
  }
}

CResult<std::string> CUploadedFiles::Save(std::string_view field, std::string_view data) {
  std::string name;
  CUniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd.IsValid(); ++attempt) {
    if (!NewFileName(name)) {
      return CStatus::IoError(Describe("no random name for an uploaded file", errno));
    }
    // O_NOFOLLOW with O_EXCL: a link planted under the name is never followed, and O_CLOEXEC:
    // the mailer a request starts must not inherit the file.
    fd.Reset(::openat(directory_.Get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid() && errno != EEXIST) {
      return CStatus::IoError(
          Describe("an uploaded file cannot be made in the upload folder " + folder_, errno));
    }
  }
  if (!fd.IsValid()) {
    return CStatus::IoError(CString("no free name for an uploaded file in " + folder_));
  }
  files_.push_back(CFile{std::string(field), name});  // removed at the end, whatever follows
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return CStatus::IoError(Describe("an uploaded file cannot be written in " + folder_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.Release()) != 0) {
    return CStatus::IoError(Describe("an uploaded file cannot be written in " + folder_, errno));
  }
  return folder_ + (folder_ == "/" ? "" : "/") + name;
}

void CUploadedFiles::Keep(std::string_view field) {
  for (CFile& file : files_) {
    if (file.field == field) file.kept = true;
  }
}
