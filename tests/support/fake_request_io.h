// CFakeRequestIO: a request channel over given inputs that records what is written to it, so
// that a request runs in-process. Header only: the support library links the collections
// alone, and each test program that uses this links the channel's and the document's code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cgi/form_field_list.h"
#include "cgi/request_io.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "support/stream_capture.h"
#include "template/template_doc.h"

class CFakeRequestIO final : public CRequestIO {
 public:
  struct CWrittenPage {
    std::string body;         // what WriteDoc writes
    std::string output_name;  // the page's output file name; the file itself is not written
    std::vector<std::string> header_lines;
  };

  // What the request carries.
  std::vector<std::pair<std::string, std::string>> cookies;
  std::optional<std::string> translated_path;  // none: PATH_TRANSLATED is not set
  std::optional<std::string> form_text;        // none: the request carries no form data

  // What was asked and written, in call order.
  std::vector<std::string> calls;
  std::vector<std::string> error_pages;
  std::vector<CWrittenPage> pages;

  // A request writes exactly one response.
  std::size_t ResponseCount() const { return error_pages.size() + pages.size(); }

  void ReadCookies(CNameValueArray& list) override {
    calls.emplace_back("ReadCookies");
    for (const auto& [name, value] : cookies) list.AddPair(name, value);
  }
  void GetTranslatedPath(CString& path) override {
    calls.emplace_back("GetTranslatedPath");
    path.Empty();
    if (translated_path.has_value()) path = CString(*translated_path);
  }
  void ReadFormData(std::unique_ptr<CFormFieldList>& fields) override {
    calls.emplace_back("ReadFormData");
    fields.reset();
    if (form_text.has_value()) fields = std::make_unique<CFormFieldList>(*form_text);
  }
  void Reserved(std::uintptr_t) override { calls.emplace_back("Reserved"); }
  void WriteErrorPage(const CString& text) override {
    calls.emplace_back("WriteErrorPage");
    error_pages.push_back(text.str());
  }
  void WritePage(const CTemplateDoc& page) override {
    calls.emplace_back("WritePage");
    // A copy without the output name, so that WriteDoc writes to the memory stream.
    const CTemplateDoc body(page.GetElements());
    std::vector<std::string> header_lines;
    for (const CString& line : page.GetHeaderLines()) header_lines.push_back(line.str());
    pages.push_back({CaptureStream([&body](std::FILE* out) { body.WriteDoc(out); }),
                     page.GetOutputName().str(), header_lines});
  }
};
