// The string table of a Windows PE image (32- or 64-bit), read by hand: the module must give
// the same texts that LoadStringA would give on Windows, and a hostile or broken image must
// neither crash us nor make us read outside the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "collections/cstring.h"
#include "collections/status.h"
#include "resources/resource_source.h"

class CPeStringTable : public CResourceSource {
 public:
  // Checks the headers and walks the resource tree down to the string blocks; any structure
  // that is truncated, points outside the file or loops makes the image not open. An image
  // without string resources opens and has no strings.
  static CResult<CPeStringTable> Read(std::string image);

  // Decodes one string of its block (UTF-16LE to UTF-8) on demand: 71 of them are read per
  // request, so nothing else of the image is converted. A block whose length-prefixed entries
  // run past its data yields no strings past that point.
  CString LoadString(int id) const override;

  bool IsPe32Plus() const { return pe32_plus_; }

 private:
  struct CBlockSpan {
    std::size_t offset;  // in the file
    std::size_t size;
  };
  CPeStringTable(std::string image, std::map<std::uint32_t, CBlockSpan> blocks, bool pe32_plus)
      : image_(std::move(image)), blocks_(std::move(blocks)), pe32_plus_(pe32_plus) {}

  std::string image_;
  std::map<std::uint32_t, CBlockSpan> blocks_;  // by block id (string id / 16 + 1)
  bool pe32_plus_ = false;
};

// UTF-16LE code units to UTF-8; a surrogate without its partner becomes U+FFFD.
CString Utf16LeToUtf8(const unsigned char* units, std::size_t unit_count);
