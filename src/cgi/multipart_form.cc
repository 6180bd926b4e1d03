#include "cgi/multipart_form.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cgi/multipart_body.h"

namespace {

// A text part's value as a urlencoded form gives the same text: a line end CR LF (which
// browsers send in a text area) becomes a line feed, and the value ends at a zero byte.
std::string TextValue(std::string_view data) {
  data = data.substr(0, data.find('\0'));
  std::string value;
  value.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    value += data[i];
  }
  return value;
}

// The names of the body's file inputs, each once. Refused when another part has one of their
// fields' names (a text part "doc" or "doc.size" beside the file input "doc", a file input
// "doc.name"): the first field of a name is the one a template reads, and a visitor's text in
// it would pass for the saved file's path or its size. A set, so that a body of many parts
// costs in proportion to its parts.
CStatus CheckFileFieldNames(const std::vector<CMultipartPart>& parts,
                            std::vector<std::string>& file_fields) {
  std::unordered_set<std::string_view> inputs;
  for (const CMultipartPart& part : parts) {
    if (part.filename.has_value() && inputs.insert(part.name).second) {
      file_fields.push_back(part.name);
    }
  }
  const auto refused = [](std::string_view input) {
    return CStatus::Invalid(CString("a part's name is one of the fields of the file input " +
                                    std::string(input.substr(0, 64))));
  };
  for (const CMultipartPart& part : parts) {
    const std::string_view name = part.name;
    if (!part.filename.has_value() && inputs.contains(name)) return refused(name);
    for (std::string_view suffix : {kUploadNameSuffix, kUploadTypeSuffix, kUploadSizeSuffix}) {
      if (name.ends_with(suffix) && inputs.contains(name.substr(0, name.size() - suffix.size()))) {
        return refused(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  return CStatus::Ok();
}

}  // namespace

CFormFieldList BuildMultipartForm(std::string_view content_type, std::string_view body,
                                  const char* upload_folder) {
  using Refusal = CFormFieldList::Refusal;
  std::string boundary;
  std::vector<CMultipartPart> parts;
  if (CStatus s = ReadMultipartBoundary(content_type, boundary); !s.IsOk()) {
    return CFormFieldList::RefusedForm(Refusal::kMalformed, s.Message());
  }
  if (CStatus s = ParseMultipartBody(body, boundary, parts); !s.IsOk()) {
    return CFormFieldList::RefusedForm(Refusal::kMalformed, s.Message());
  }

  std::vector<std::string> file_fields;
  if (CStatus s = CheckFileFieldNames(parts, file_fields); !s.IsOk()) {
    return CFormFieldList::RefusedForm(Refusal::kMalformed, s.Message());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  std::unique_ptr<CUploadedFiles> uploads;
  for (const CMultipartPart& part : parts) {
    if (!part.filename.has_value()) {
      fields.emplace_back(part.name, TextValue(part.data));
      continue;
    }
    std::string path;
    if (!part.filename->empty() || !part.data.empty()) {
      if (upload_folder == nullptr || *upload_folder == '\0') {
        return CFormFieldList::RefusedForm(
            Refusal::kNoUploadFolder,
            CString("the form sends a file (field " + part.name.substr(0, 64) + "), and " +
                    kUploadDirVariable + " is not set"));
      }
      if (uploads == nullptr) {
        CResult<std::unique_ptr<CUploadedFiles>> opened = CUploadedFiles::Open(upload_folder);
        if (!opened.IsOk()) {
          return CFormFieldList::RefusedForm(Refusal::kUploadNotSaved, opened.Status().Message());
        }
        uploads = std::move(opened).Value();
      }
      // A file saved before this failure goes with `uploads`.
      CResult<std::string> saved = uploads->Save(part.name, part.data);
      if (!saved.IsOk()) {
        return CFormFieldList::RefusedForm(Refusal::kUploadNotSaved, saved.Status().Message());
      }
      path = std::move(saved).Value();
    }
    fields.emplace_back(part.name, std::move(path));
    fields.emplace_back(part.name + kUploadNameSuffix, *part.filename);
    fields.emplace_back(part.name + kUploadTypeSuffix,
                        part.content_type.empty() ? "application/octet-stream" : part.content_type);
    fields.emplace_back(part.name + kUploadSizeSuffix, std::to_string(part.data.size()));
  }
  CFormFieldList list = CFormFieldList::FromFields(fields);
  list.SetUploads(std::move(uploads));
  list.SetFileFields(std::move(file_fields));
  return list;
}
