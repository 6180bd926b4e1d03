// CStatus and CResult<T>: expected failures as values. The message is the text a caller shows
// (already in the form the documented contract wants), the code lets callers branch.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "collections/cstring.h"

// A function returns CStatus when it has only success or failure to report, and CResult when
// success also carries a value. Callers test IsOk first, then branch on the code or show the
// message.
enum class StatusCode { kOk, kNotFound, kInvalid, kIoError, kDbError, kBusy };

// A default-built status is a success with an empty message; [[nodiscard]] makes the compiler warn
// when a returned one is ignored.
class [[nodiscard]] CStatus {
 public:
  CStatus() = default;
  static CStatus Ok() { return CStatus(); }
  static CStatus Error(StatusCode code, CString message) {
    return CStatus(code, std::move(message));
  }
  static CStatus NotFound(CString message) {
    return Error(StatusCode::kNotFound, std::move(message));
  }
  static CStatus Invalid(CString message) {
    return Error(StatusCode::kInvalid, std::move(message));
  }
  static CStatus IoError(CString message) {
    return Error(StatusCode::kIoError, std::move(message));
  }
  static CStatus DbError(CString message) {
    return Error(StatusCode::kDbError, std::move(message));
  }

  bool IsOk() const { return code_ == StatusCode::kOk; }
  StatusCode Code() const { return code_; }
  const CString& Message() const { return message_; }

 private:
  CStatus(StatusCode code, CString message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  CString message_;
};

// Whether value_ is filled decides the outcome; a result built from a value keeps status_ at its
// default, kOk.
template <class T>
class [[nodiscard]] CResult {
 public:
  CResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like absl::StatusOr
  // The status must be a failure, since no value is stored with it. The assert checks this only in
  // builds without NDEBUG.
  CResult(CStatus status) : status_(std::move(status)) { assert(!status_.IsOk()); }  // NOLINT

  bool IsOk() const { return value_.has_value(); }
  const CStatus& Status() const { return status_; }
  T& Value() & {
    assert(IsOk());
    return *value_;
  }
  const T& Value() const& {
    assert(IsOk());
    return *value_;
  }
  // Chosen for a temporary or moved result, so move-only types such as CUniqueFd can be taken out.
  T&& Value() && {
    assert(IsOk());
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  CStatus status_;
};
