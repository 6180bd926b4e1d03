// CTemplateDoc: an ordered list of complete elements with a cursor and an output file name.
// One class for every element sequence of a request: the template, the error templates, the
// built-in error page, the lists the engine cuts out, and the output page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"
#include "template/template_element.h"

class CTemplateDoc {
 public:
  static constexpr std::size_t kMaxOutputNameChars = 255;

  // Not loaded and empty: the output page, filled with AppendElement.
  CTemplateDoc() = default;
  // Loads the template file at `path` (relative to the current directory), byte for byte.
  // Not loaded when the file cannot be opened; loaded otherwise, even with no element.
  explicit CTemplateDoc(const CString& path);
  // Loaded, holding a copy of every element of `elements` in order.
  explicit CTemplateDoc(const CElementList& elements);
  // Loads a template held in memory; always loaded. A named constructor, so that a text can
  // never be mistaken for a path.
  static CTemplateDoc FromText(std::string_view text);

  // Loading keeps every byte of the template in its elements, in the engine's form (each ESC
  // byte as its mark, collections/inserted_text.h), text after the last tag or comment
  // included, and a "<" that is followed by neither a letter, "/" nor "!" is text. Only a tag
  // or comment left unterminated at the end of the input is dropped, silently.
  bool IsLoaded() const { return status_ == 0; }

  // Walk: StartElements, then NextElement until it returns false (out unchanged at the end).
  bool StartElements();
  bool NextElement(CTemplateElement& out);
  // The same, moving the element out of the document instead of copying it (its place stays,
  // emptied): for a walk that reads the document once and never again, so that an element
  // holding a large value is not held twice.
  bool TakeNextElement(CTemplateElement& out);

  // Tag names are compared ignoring ASCII case; the cursor is never moved by these.
  bool FindElement(std::string_view tag_name, CTemplateElement& out) const;
  // Empties `out`, then appends a copy of every element with the given tag name, starting at
  // the head (`from_start`) or at the cursor. True when at least one was appended.
  bool CollectElements(std::string_view tag_name, CElementList& out, bool from_start) const;
  bool CollectElements(std::string_view name1, std::string_view name2, std::string_view name3,
                       CElementList& out, bool from_start) const;

  // Incomplete elements are ignored; a complete one is copied to the end and the document
  // counts as loaded from then on.
  void AppendElement(const CTemplateElement& element);
  void AppendElement(CTemplateElement&& element);
  // Removes the first element whose raw text equals `element`'s exactly.
  void RemoveElement(const CTemplateElement& element);
  // Replaces the first element with the given tag name, in place, by a text element.
  void ReplaceElement(std::string_view tag_name, const CString& text);

  // At most kMaxOutputNameChars characters (the name ends at a NUL byte, if any). A longer
  // name is refused: false, and the output name stays as it was.
  bool SetOutputName(std::string_view name);
  const CString& GetOutputName() const { return output_name_; }

  // Writes every element's raw text, nothing before, between or after: to the output-name file
  // when one is set, otherwise to `out`. Returns `out`; WriteDocChecked says how it went.
  std::FILE* WriteDoc(std::FILE* out) const;
  // As WriteDoc, and says whether every byte reached its destination. The output-name file is
  // replaced whole or left as it was (WriteOutputFile: created 0644, an existing one keeps its
  // mode; a terminal, pipe or device is written directly); `out` receives nothing then. Without
  // an output name `out` is flushed, and a write error on it, also one of what the caller wrote
  // before, is the failure. The message is one line naming the file and the system's reason.
  CStatus WriteDocChecked(std::FILE* out) const;

  const CElementList& GetElements() const { return elements_; }

  // Lines of the response header that a page adds after "Content-type: text/html" (the
  // cookies it sets), in the order they were added. The document never writes them itself:
  // the request channel does, and only for a page, never for an error page.
  // REQUIRES: `line` holds no line break and no other control character.
  void AddHeaderLine(CString line);
  const std::vector<CString>& GetHeaderLines() const { return header_lines_; }
  void ClearHeaderLines() { header_lines_.clear(); }

  // What else the page states in the response header. Its content type replaces "text/html"
  // in the first header line (empty: that line keeps its bytes). Its status (0: none, and the
  // web server answers 200) and a redirect's location (empty: none) are HTTP's alone: a batch
  // run drops them with the header lines (ClearHttpHeader).
  // REQUIRES: `type` and `location` hold no control character (IsMediaType,
  // IsRedirectLocation); `code` is 0 or a status StatusReason knows.
  void SetContentType(CString type) { content_type_ = std::move(type); }
  const CString& GetContentType() const { return content_type_; }
  void SetStatusCode(int code) { status_code_ = code; }
  int GetStatusCode() const { return status_code_; }
  void SetLocation(CString location) { location_ = std::move(location); }
  const CString& GetLocation() const { return location_; }
  // The header lines, the status and the location; the content type stays, since it is the
  // one header line a batch run writes too.
  void ClearHttpHeader() {
    header_lines_.clear();
    status_code_ = 0;
    location_.Empty();
  }

 private:
  static constexpr std::size_t kNoElement = static_cast<std::size_t>(-1);

  void LoadFromMemory(std::string_view text);

  std::int32_t status_ = 1;
  CElementList elements_;
  std::size_t cursor_ = kNoElement;
  CString output_name_;
  std::vector<CString> header_lines_;
  CString content_type_;
  int status_code_ = 0;
  CString location_;
};
