// CNamedObjectMap<T>: owned objects by exact name, plus a default entry for the empty name.
// The walk order (buckets 0..16, newest first within a bucket, then the default entry) is
// observable: it is the order in which error texts are joined and objects destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "collections/cstring.h"

template <class T>
class CNamedObjectMap {
 public:
  static constexpr std::uint32_t kBucketCount = 17;

  // h = h * 33 + byte, bytes taken as signed chars, wrapping in 32 bits.
  static std::uint32_t HashName(std::string_view name) {
    std::uint32_t h = 0;
    for (char c : name) {
      h = h * 33u +
          static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    return h;
  }
  static std::uint32_t BucketOf(std::string_view name) { return HashName(name) % kBucketCount; }

  CNamedObjectMap() = default;
  CNamedObjectMap(const CNamedObjectMap&) = delete;
  CNamedObjectMap& operator=(const CNamedObjectMap&) = delete;
  ~CNamedObjectMap() { Clear(); }

  // A null object is ignored. The empty name replaces (and destroys) the default object; any
  // other name creates an entry or replaces the object of the existing one.
  void SetNamedObject(std::string_view name, std::unique_ptr<T> object) {
    if (!object) return;
    if (name.empty()) {
      default_ = std::move(object);
      return;
    }
    std::vector<CEntry>& chain = buckets_[BucketOf(name)];
    for (CEntry& entry : chain) {
      if (entry.name.view() == name) {
        entry.object = std::move(object);
        return;
      }
    }
    // The chain is kept oldest first; walks read it backwards so the newest comes first.
    chain.push_back(CEntry{CString(name), std::move(object)});
    ++count_;
  }

  T* GetNamedObject(std::string_view name) const {
    if (name.empty()) return default_.get();
    const std::vector<CEntry>& chain = buckets_[BucketOf(name)];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it->name.view() == name) return it->object.get();
    }
    return nullptr;
  }

  // Unlinks the named entry and hands its object to the caller; null when there is none.
  // The default entry is never removed this way.
  std::unique_ptr<T> RemoveKey(std::string_view name) {
    if (name.empty()) return nullptr;
    std::vector<CEntry>& chain = buckets_[BucketOf(name)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
      if (it->name.view() == name) {
        std::unique_ptr<T> object = std::move(it->object);
        // The range form: GCC 12 at -O2 and above, seeing a chain it knows to be empty, warns
        // (-Warray-bounds) on the single-element erase's path that destroys end() - 1.
        chain.erase(it, it + 1);
        --count_;
        return object;
      }
    }
    return nullptr;
  }

  std::size_t NamedCount() const { return count_; }

  // f(const CString& name, T& object) for each named entry, in walk order.
  template <class F>
  void ForEachNamed(F&& f) const {
    for (const std::vector<CEntry>& chain : buckets_) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) f(it->name, *it->object);
    }
  }

  // f(T& object): the named entries in walk order, then the default entry.
  template <class F>
  void ForEachObject(F&& f) const {
    ForEachNamed([&](const CString&, T& object) { f(object); });
    if (default_) f(*default_);
  }

  // Destroys the named objects in walk order, then the default object.
  void Clear() {
    for (std::vector<CEntry>& chain : buckets_) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) it->object.reset();
      chain.clear();
    }
    count_ = 0;
    default_.reset();
  }

 private:
  struct CEntry {
    CString name;
    std::unique_ptr<T> object;
  };

  std::array<std::vector<CEntry>, kBucketCount> buckets_;
  std::size_t count_ = 0;
  std::unique_ptr<T> default_;
};
