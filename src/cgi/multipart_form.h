// The form fields of a multipart/form-data body: a text part is a field; a file part is saved
// in the upload folder, and four fields tell the template about it.
#pragma once

#include <string>
#include <string_view>

#include "cgi/form_field_list.h"

// The fields of a file part of field NAME: NAME is the saved file's path; these suffixes name
// the sender's file name (text only: nothing of it is ever a path), its content type
// (application/octet-stream when the part states none) and its size in bytes.
constexpr char kUploadNameSuffix[] = ".name";
constexpr char kUploadTypeSuffix[] = ".type";
constexpr char kUploadSizeSuffix[] = ".size";

// The list of `body`, sent with `content_type` (multipart/form-data); the files go to
// `upload_folder` (null or empty: none is set, and a file part refuses the body). A body that
// cannot be taken apart, or whose file cannot be saved, gives a refused list (RefusedForm), and
// no file of it remains. A file input left empty (no file name, no bytes) saves nothing and
// needs no folder: its field is the empty text and its size 0.
CFormFieldList BuildMultipartForm(std::string_view content_type, std::string_view body,
                                  const char* upload_folder);
