#include "resources/pe_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kStringTableType = 6;
constexpr std::uint32_t kHighBit = 0x80000000u;  // name: a named entry; offset: a subdirectory
constexpr std::uint32_t kMaxBlockId = 0xFFFF / 16 + 1;  // string numbers are 16-bit
constexpr int kStringsPerBlock = 16;
constexpr std::size_t kSectionHeaderBytes = 40;
constexpr std::size_t kDirectoryHeaderBytes = 16;
constexpr std::size_t kDirectoryEntryBytes = 8;
constexpr std::size_t kDataEntryBytes = 16;

// Little-endian reads that fail instead of reading past the end. Offsets are 64-bit, so that a
// 32-bit field plus a length can never wrap around.
class CBytes {
 public:
  explicit CBytes(std::string_view bytes) : bytes_(bytes) {}
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  bool U16(std::uint64_t offset, std::uint16_t* value) const {
    if (!Has(offset, 2)) return false;
    *value = static_cast<std::uint16_t>(Byte(offset) | Byte(offset + 1) << 8);
    return true;
  }
  bool U32(std::uint64_t offset, std::uint32_t* value) const {
    if (!Has(offset, 4)) return false;
    *value = Byte(offset) | Byte(offset + 1) << 8 | Byte(offset + 2) << 16 |
             static_cast<std::uint32_t>(Byte(offset + 3)) << 24;
    return true;
  }
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::uint32_t Byte(std::uint64_t offset) const {
    return static_cast<unsigned char>(bytes_[static_cast<std::size_t>(offset)]);
  }
  std::string_view bytes_;
};

struct CSection {
  std::uint32_t virtual_address;
  std::uint32_t virtual_size;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
};

// The section table as an address map. Where sections overlap, an address belongs to the
// first of them in table order, as a walk of the table would find it; the map holds disjoint
// ranges sorted by address, each naming that section, so that mapping an address costs a
// binary search however many sections the image has (a walk per string block made an image of
// 65,535 sections and 131,070 block entries take seconds).
class CSectionMap {
 public:
  explicit CSectionMap(std::vector<CSection> sections) : sections_(std::move(sections)) {
    // Ends are 64-bit: a section may reach past the 32-bit address space.
    const auto end_of = [this](std::uint32_t i) {
      const CSection& s = sections_[i];
      return std::uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size);
    };
    std::vector<std::uint32_t> by_start;
    for (std::uint32_t i = 0; i < sections_.size(); ++i) {
      if (end_of(i) > sections_[i].virtual_address)
        by_start.push_back(i);  // empty ones map nothing
    }
    std::vector<std::uint32_t> by_end = by_start;
    std::sort(by_start.begin(), by_start.end(), [this](std::uint32_t a, std::uint32_t b) {
      return sections_[a].virtual_address < sections_[b].virtual_address;
    });
    std::sort(by_end.begin(), by_end.end(),
              [&end_of](std::uint32_t a, std::uint32_t b) { return end_of(a) < end_of(b); });
    std::vector<std::uint64_t> bounds;
    for (const std::uint32_t i : by_start) {
      bounds.push_back(sections_[i].virtual_address);
      bounds.push_back(end_of(i));
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // A sweep over the bounds: the sections that cover the stretch from one bound to the next,
    // kept ordered by their place in the table, so the first of them is the one to name.
    std::set<std::uint32_t> covering;
    std::size_t next_start = 0;
    std::size_t next_end = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const std::uint64_t at = bounds[k];
      while (next_end < by_end.size() && end_of(by_end[next_end]) <= at) {
        covering.erase(by_end[next_end++]);
      }
      while (next_start < by_start.size() &&
             sections_[by_start[next_start]].virtual_address <= at) {
        covering.insert(by_start[next_start++]);
      }
      if (covering.empty()) continue;
      const std::uint32_t first = *covering.begin();
      if (!ranges_.empty() && ranges_.back().section == first && ranges_.back().end == at) {
        ranges_.back().end = bounds[k + 1];
      } else {
        ranges_.push_back(CRange{at, bounds[k + 1], first});
      }
    }
  }

  // Where the bytes at `rva` lie in the file and how many of the section's bytes follow them.
  // Bytes that exist only in memory (past the section's raw data) count as outside the file.
  bool MapRva(std::uint32_t rva, std::uint64_t* offset, std::uint64_t* available) const {
    const auto after = std::upper_bound(
        ranges_.begin(), ranges_.end(), std::uint64_t{rva},
        [](std::uint64_t address, const CRange& range) { return address < range.start; });
    if (after == ranges_.begin()) return false;
    const CRange& range = *(after - 1);
    if (rva >= range.end) return false;
    const CSection& s = sections_[range.section];
    const std::uint64_t delta = rva - s.virtual_address;
    if (delta >= s.raw_size) return false;
    *offset = s.raw_offset + delta;
    *available = s.raw_size - delta;
    return true;
  }

 private:
  struct CRange {
    std::uint64_t start;
    std::uint64_t end;  // past the last address
    std::uint32_t section;
  };
  std::vector<CSection> sections_;
  std::vector<CRange> ranges_;
};

CStatus Malformed(const char* what) {
  return CStatus::Invalid(CString("malformed image: ") + std::string_view(what));
}

// One resource directory, by its offset from the resource root.
struct CDirectory {
  std::uint32_t offset = 0;
  std::uint32_t entry_count = 0;  // named entries first, then numbered ones
};

CStatus ReadDirectory(const CBytes& tree, std::uint32_t offset, CDirectory* dir) {
  std::uint16_t named = 0;
  std::uint16_t numbered = 0;
  if (!tree.U16(std::uint64_t{offset} + 12, &named) ||
      !tree.U16(std::uint64_t{offset} + 14, &numbered)) {
    return Malformed("resource directory outside its section");
  }
  dir->offset = offset;
  dir->entry_count = std::uint32_t{named} + numbered;
  if (!tree.Has(offset, kDirectoryHeaderBytes + kDirectoryEntryBytes * dir->entry_count)) {
    return Malformed("resource directory entries outside their section");
  }
  return CStatus::Ok();
}

void ReadEntry(const CBytes& tree, const CDirectory& dir, std::uint32_t index, std::uint32_t* name,
               std::uint32_t* target) {
  const std::uint64_t at =
      std::uint64_t{dir.offset} + kDirectoryHeaderBytes + kDirectoryEntryBytes * index;
  const bool inside = tree.U32(at, name) && tree.U32(at + 4, target);
  assert(inside && "ReadDirectory checked that every entry lies inside the tree");
  (void)inside;
}

}  // namespace

CString Utf16LeToUtf8(const unsigned char* units, std::size_t unit_count) {
  std::string out;
  out.reserve(unit_count);
  const auto unit = [units](std::size_t i) -> std::uint32_t {
    return units[2 * i] | static_cast<std::uint32_t>(units[2 * i + 1]) << 8;
  };
  for (std::size_t i = 0; i < unit_count; ++i) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool paired =
          c <= 0xDBFF && i + 1 < unit_count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF;
      if (paired) {
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return CString(std::move(out));
}

CResult<CPeStringTable> CPeStringTable::Read(std::string image) {
  const CBytes file(image);
  if (!file.Has(0, 0x40) || image[0] != 'M' || image[1] != 'Z') {
    return Malformed("no DOS header");
  }
  std::uint32_t pe_offset = 0;
  (void)file.U32(0x3C, &pe_offset);
  const std::uint64_t pe = pe_offset;
  if (!file.Has(pe, 24) || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) {
    return Malformed("no PE signature");
  }
  std::uint16_t section_count = 0;
  std::uint16_t optional_size = 0;
  std::uint16_t magic = 0;
  (void)file.U16(pe + 6, &section_count);
  (void)file.U16(pe + 20, &optional_size);
  const std::uint64_t optional = pe + 24;
  if (!file.Has(optional, optional_size) || !file.U16(optional, &magic)) {
    return Malformed("optional header outside the file");
  }
  std::uint64_t count_at = 0;  // NumberOfRvaAndSizes
  std::uint64_t directories_at = 0;
  if (magic == kPe32Magic) {
    count_at = 92;
    directories_at = 96;
  } else if (magic == kPe32PlusMagic) {
    count_at = 108;
    directories_at = 112;
  } else {
    return Malformed("neither a 32-bit nor a 64-bit image");
  }
  if (optional_size < directories_at) return Malformed("optional header too short");
  std::uint32_t directory_count = 0;
  (void)file.U32(optional + count_at, &directory_count);
  if (directory_count > (optional_size - directories_at) / 8) {
    return Malformed("more data directories than the optional header holds");
  }

  const std::uint64_t section_table = optional + optional_size;
  if (!file.Has(section_table, kSectionHeaderBytes * section_count)) {
    return Malformed("section table outside the file");
  }
  std::vector<CSection> sections(section_count);
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = section_table + kSectionHeaderBytes * i;
    CSection& s = sections[i];
    (void)(file.U32(at + 8, &s.virtual_size) && file.U32(at + 12, &s.virtual_address) &&
           file.U32(at + 16, &s.raw_size) && file.U32(at + 20, &s.raw_offset));
    // A truncated image: Windows refuses to map it, so it does not open here either.
    if (s.raw_size != 0 && !file.Has(s.raw_offset, s.raw_size)) {
      return Malformed("section data outside the file");
    }
  }

  const bool pe32_plus = magic == kPe32PlusMagic;
  std::map<std::uint32_t, CBlockSpan> blocks;
  std::uint32_t resource_rva = 0;
  if (directory_count > kResourceDirectoryIndex) {
    (void)file.U32(optional + directories_at + 8 * kResourceDirectoryIndex, &resource_rva);
  }
  if (resource_rva == 0) return CPeStringTable(std::move(image), std::move(blocks), pe32_plus);

  std::uint64_t root = 0;
  std::uint64_t tree_size = 0;
  const CSectionMap section_map(std::move(sections));
  if (!section_map.MapRva(resource_rva, &root, &tree_size)) {
    return Malformed("resource directory outside the sections");
  }
  // Offsets inside the tree are relative to its root and may not leave its section.
  const CBytes tree(std::string_view(image).substr(static_cast<std::size_t>(root),
                                                   static_cast<std::size_t>(tree_size)));
  CDirectory types;
  if (CStatus s = ReadDirectory(tree, 0, &types); !s.IsOk()) return s;
  std::uint32_t names_offset = 0;
  bool has_strings = false;
  for (std::uint32_t i = 0; i < types.entry_count && !has_strings; ++i) {
    std::uint32_t name = 0;
    std::uint32_t target = 0;
    ReadEntry(tree, types, i, &name, &target);
    if (name != kStringTableType) continue;
    if ((target & kHighBit) == 0) return Malformed("string type entry is not a directory");
    names_offset = target & ~kHighBit;
    has_strings = true;
  }
  if (!has_strings) return CPeStringTable(std::move(image), std::move(blocks), pe32_plus);

  // The tree has three levels (type, block, language), and each step down must reach a
  // directory other than the ones above it, or the image describes a loop.
  if (names_offset == 0) return Malformed("resource directory loop");
  CDirectory names;
  if (CStatus s = ReadDirectory(tree, names_offset, &names); !s.IsOk()) return s;
  for (std::uint32_t i = 0; i < names.entry_count; ++i) {
    std::uint32_t block = 0;
    std::uint32_t target = 0;
    ReadEntry(tree, names, i, &block, &target);
    if ((block & kHighBit) != 0 || block == 0 || block > kMaxBlockId) continue;
    if ((target & kHighBit) == 0) return Malformed("string block entry is not a directory");
    const std::uint32_t languages_offset = target & ~kHighBit;
    if (languages_offset == 0 || languages_offset == names_offset) {
      return Malformed("resource directory loop");
    }
    CDirectory languages;
    if (CStatus s = ReadDirectory(tree, languages_offset, &languages); !s.IsOk()) return s;
    if (languages.entry_count == 0) continue;
    std::uint32_t language = 0;
    std::uint32_t data_entry = 0;
    ReadEntry(tree, languages, 0, &language, &data_entry);  // the first language found
    if ((data_entry & kHighBit) != 0) return Malformed("language entry is a directory");
    std::uint32_t data_rva = 0;
    std::uint32_t data_size = 0;
    if (!tree.Has(data_entry, kDataEntryBytes) || !tree.U32(data_entry, &data_rva) ||
        !tree.U32(std::uint64_t{data_entry} + 4, &data_size)) {
      return Malformed("resource data entry outside its section");
    }
    std::uint64_t data_offset = 0;
    std::uint64_t available = 0;
    if (!section_map.MapRva(data_rva, &data_offset, &available) || data_size > available) {
      return Malformed("string block outside the file");
    }
    blocks.emplace(block, CBlockSpan{static_cast<std::size_t>(data_offset), data_size});
  }
  return CPeStringTable(std::move(image), std::move(blocks), pe32_plus);
}

CString CPeStringTable::LoadString(int id) const {
  if (id < 0 || id > 0xFFFF) return CString();
  const auto it = blocks_.find(static_cast<std::uint32_t>(id / kStringsPerBlock + 1));
  if (it == blocks_.end()) return CString();
  const unsigned char* data =
      reinterpret_cast<const unsigned char*>(image_.data()) + it->second.offset;
  const std::size_t size = it->second.size;
  std::size_t pos = 0;
  for (int slot = 0;; ++slot) {
    if (size - pos < 2) return CString();
    const std::size_t units = data[pos] | static_cast<std::size_t>(data[pos + 1]) << 8;
    pos += 2;
    if ((size - pos) / 2 < units) return CString();
    if (slot == id % kStringsPerBlock) return Utf16LeToUtf8(data + pos, units);
    pos += 2 * units;
  }
}
