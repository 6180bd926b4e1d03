// CUploadedFiles: the files one request's multipart form sent, saved in the site's upload
// folder under names of our own, and removed when the request ends unless it kept them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collections/status.h"
#include "collections/unique_fd.h"

// The variable that names the upload folder; not set (or empty), a request that sends a file
// is refused.
constexpr char kUploadDirVariable[] = "TABLOOM_UPLOAD_DIR";

class CUploadedFiles {
 public:
  // The files of a request, saved in `folder`, which must exist and be a folder.
  static CResult<std::unique_ptr<CUploadedFiles>> Open(std::string folder);
  CUploadedFiles(const CUploadedFiles&) = delete;
  CUploadedFiles& operator=(const CUploadedFiles&) = delete;
  // Removes every file not kept: a request that did not keep a file leaves nothing behind.
  ~CUploadedFiles();

  // Saves `data` as a new file of form field `field` and gives its path (the folder, "/", a
  // generated name). Nothing of the sender's file name reaches the path. A file that cannot
  // be written whole is removed again.
  CResult<std::string> Save(std::string_view field, std::string_view data);
  // The files of `field` stay when the request ends.
  void Keep(std::string_view field);
  std::size_t Count() const { return files_.size(); }

 private:
  CUploadedFiles(std::string folder, CUniqueFd directory)
      : folder_(std::move(folder)), directory_(std::move(directory)) {}

  struct CFile {
    std::string field;
    std::string name;  // in the folder
    bool kept = false;
  };
  std::string folder_;
  CUniqueFd directory_;  // files are made and removed relative to it, never by path
  std::vector<CFile> files_;
};
