// CFormFieldList: the decoded form fields of a request (query string or request body), in text
// order. Unlike a CNameValueArray, a field may have a name and no value ("flag" or "flag=").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/uploaded_files.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"

// The longest form text a list holds; a longer one ends there, as it would at a zero byte.
// Far beyond any body the request channel reads (TABLOOM_MAX_BODY is capped to it).
constexpr std::size_t kMaxFormTextBytes = 0xFFFFFFFFu;

// A form text costs the list at most its own bytes plus 16 bytes and a bit per field: the
// decoded names and values lie one after the other in one buffer, and a slot without a field
// costs nothing, so a body of separators only ("&&&...") is nearly free. The fields are
// indexed by name, so a template that asks for one field of millions, row after row, finds it
// at once.
class CFormFieldList {
 public:
  // Splits `text` at "&" and ";" and decodes each name and value. The text ends at its first
  // zero byte, as every C text does. An empty text gives a list with no slots.
  explicit CFormFieldList(std::string_view text);
  // The same, decoding `text` over itself: a request body is held once, not twice.
  static CFormFieldList FromOwnedText(std::string text);

  // A list of the given fields in order, as a multipart body gives them: names and values as
  // they are, no decoding (each ends at its first zero byte); an empty name leaves its slot
  // empty, and a value of none is a field without one.
  static CFormFieldList FromFields(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);

  // Why a body was refused: the driver's response to each differs.
  enum class Refusal {
    kNone,
    kTooLarge,        // it announced more bytes than the limit allows, and was not read
    kMalformed,       // a multipart body that cannot be taken apart exactly
    kNoUploadFolder,  // it sends a file, and the site names no upload folder
    kUploadNotSaved,  // it sends a file that could not be saved
  };
  // The list of a request whose body was not read because it announced more bytes than the
  // limit allows: no slots, and IsBodyRefused() tells the driver to refuse the request.
  static CFormFieldList RefusedBody(std::uint64_t announced_bytes, std::uint64_t limit_bytes);
  // The list of a request whose multipart body was refused for `refusal`, `reason` saying why
  // in one line for the site's operator. No slots, and no file of it stays.
  static CFormFieldList RefusedForm(Refusal refusal, CString reason);
  bool IsBodyRefused() const { return refusal_ != Refusal::kNone; }
  Refusal GetRefusal() const { return refusal_; }
  const CString& GetRefusalReason() const { return refusal_reason_; }
  std::uint64_t GetAnnouncedBodyBytes() const { return announced_body_bytes_; }
  std::uint64_t GetBodyLimitBytes() const { return body_limit_bytes_; }

  // The value of the first field, in text order, named exactly `name` (case-sensitive). When one
  // matches, sets `found` to true; the value is none when the field had none. When nothing
  // matches, gives none and leaves `found` as it was.
  std::optional<CString> Lookup(std::string_view name, bool& found) const;
  // The same without a copy: a view of the value where the list holds it, valid as long as the
  // list.
  std::optional<std::string_view> LookupView(std::string_view name, bool& found) const;
  // Every value of the fields named exactly `name`, in text order (none for a field without a
  // value); empty when no field has the name.
  std::vector<std::optional<CString>> LookupAll(std::string_view name) const;

  // The files the request's multipart body sent, saved in the upload folder; removed with the
  // list unless kept. The files of `field` stay: what a request keeps is its own decision about
  // the files the list names, not part of the list's value, so a list the engine only reads
  // can keep them.
  void SetUploads(std::unique_ptr<CUploadedFiles> uploads) { uploads_ = std::move(uploads); }
  void KeepUploads(std::string_view field) const {
    if (uploads_ != nullptr) uploads_->Keep(field);
  }
  std::size_t UploadCount() const { return uploads_ != nullptr ? uploads_->Count() : 0; }
  // The names of the file inputs of a multipart body (each once): only these fields hold the
  // path of a file the request saved; any other field a visitor may fill with any path.
  void SetFileFields(std::vector<std::string> names) { file_fields_ = std::move(names); }
  bool IsFileField(std::string_view name) const {
    for (const std::string& field : file_fields_) {
      if (field == name) return true;
    }
    return false;
  }

  // One slot per separator plus one; slots after the last field stay empty (no name).
  std::size_t Size() const { return slot_count_; }
  // Slot `i` as a pair, made on demand; an empty pair for a slot without a field.
  // REQUIRES: i < Size().
  CNameValuePair At(std::size_t i) const;

 private:
  CFormFieldList() = default;
  void Split();
  // Builds buckets_ and next_same_name_ from the pieces.
  void Index();
  // The decoded name of piece `k`: its bytes up to the zero byte before its value.
  std::string_view PieceName(std::size_t k) const {
    const std::string_view piece = Piece(k);
    return piece.substr(0, piece.find('\0'));
  }
  // The first piece, in text order, of a field named exactly `name`; kNoPiece when none is.
  static constexpr std::uint32_t kNoPiece = 0xFFFFFFFFu;
  std::uint32_t FirstPiece(std::string_view name) const;
  // The bytes of piece `k` in text_: its decoded name, then, when it has a value, a zero byte
  // and the decoded value (neither can hold a zero byte: decoding ends a text at one).
  std::string_view Piece(std::size_t k) const {
    const std::uint32_t start = k == 0 ? 0 : piece_ends_[k - 1];
    return std::string_view(text_).substr(start, piece_ends_[k] - start);
  }

  std::string text_;
  // One entry per piece of text between separators; piece k fills slot k.
  std::vector<std::uint32_t> piece_ends_;
  std::vector<bool> nameless_;  // a piece starting with "=": its slot stays empty
  // An open-addressed table (a power of two, at most half full) of the first piece of each
  // name, as piece + 1 (0: a free bucket); and per piece the next piece with its name (0: none,
  // as no later piece is piece 0). Together they give every value of a name in text order.
  std::vector<std::uint32_t> buckets_;
  std::vector<std::uint32_t> next_same_name_;
  std::size_t slot_count_ = 0;
  Refusal refusal_ = Refusal::kNone;
  CString refusal_reason_;
  std::unique_ptr<CUploadedFiles> uploads_;
  std::vector<std::string> file_fields_;
  std::uint64_t announced_body_bytes_ = 0;
  std::uint64_t body_limit_bytes_ = 0;
};
