// Builds PE32 images with a string table for the reader's tests and benchmark, at any scale the
// format allows: up to 65,535 sections and 131,070 entries in the string type's directory,
// generated when needed instead of kept as multi-megabyte files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CPeSectionLayout {
  std::uint32_t virtual_address;
  std::uint32_t virtual_size;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
};

struct CPeImageLayout {
  // Sections at 0x1000, 0x2000, ... of 0x1000 bytes each with no data in the file: they only
  // stand in the way of an address lookup.
  std::uint32_t filler_sections = 0;
  // Sections of the caller's own, before and after the resource section in the table.
  std::vector<CPeSectionLayout> before;
  std::vector<CPeSectionLayout> after;
  // Entries of the string type's directory: block ids 1, 2, ... 4096, 1, ... all leading to
  // one block whose 16 strings are "s0" ... "sf" (so string n reads "s" and n's last hex digit).
  std::uint32_t block_entries = 1;
};

// The resource section's address: past every filler section.
constexpr std::uint32_t kPeResourceVa = 0x10000000;

inline std::string BuildPeImage(const CPeImageLayout& layout) {
  std::string b;
  const auto put16 = [&b](std::size_t at, std::uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  const auto put32 = [&put16](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  const std::uint32_t section_count = layout.filler_sections +
                                      static_cast<std::uint32_t>(layout.before.size()) + 1 +
                                      static_cast<std::uint32_t>(layout.after.size());
  constexpr std::size_t kPe = 0x40;
  constexpr std::size_t kOptional = kPe + 24;
  constexpr std::uint32_t kOptionalSize = 96 + 16 * 8;
  const std::size_t sections = kOptional + kOptionalSize;
  const std::size_t resource_raw = (sections + 40 * std::size_t{section_count} + 0x1FF) & ~0x1FFu;

  // The resource tree, offsets from its root: the type directory (one entry, type 6), the
  // string type's directory, one language directory, one data entry, the block.
  const std::uint32_t entries = layout.block_entries;
  const std::uint32_t numbered = entries < 0xFFFF ? entries : 0xFFFF;
  const std::uint32_t names = 24;
  const std::uint32_t languages = names + 16 + 8 * entries;
  const std::uint32_t data_entry = languages + 24;
  const std::uint32_t block = data_entry + 16;
  std::string strings;
  for (int i = 0; i < 16; ++i) {
    strings += std::string("\x02\x00s\x00", 4);
    strings += "0123456789abcdef"[i];
    strings += '\0';
  }
  const std::uint32_t tree_size = block + static_cast<std::uint32_t>(strings.size());

  b.assign(resource_raw + tree_size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(0x3C, kPe);
  b.replace(kPe, 4, std::string("PE\0\0", 4));
  put16(kPe + 4, 0x14C);
  put16(kPe + 6, section_count);
  put16(kPe + 20, kOptionalSize);
  put16(kOptional, 0x10B);
  put32(kOptional + 92, 16);
  put32(kOptional + 96 + 8 * 2, kPeResourceVa);
  put32(kOptional + 96 + 8 * 2 + 4, tree_size);

  std::size_t at = sections;
  const auto section = [&](const CPeSectionLayout& s) {
    put32(at + 8, s.virtual_size);
    put32(at + 12, s.virtual_address);
    put32(at + 16, s.raw_size);
    put32(at + 20, s.raw_offset);
    at += 40;
  };
  for (std::uint32_t i = 0; i < layout.filler_sections; ++i)
    section({0x1000 * (i + 1), 0x1000, 0, 0});
  for (const CPeSectionLayout& s : layout.before) section(s);
  section({kPeResourceVa, tree_size, tree_size, static_cast<std::uint32_t>(resource_raw)});
  for (const CPeSectionLayout& s : layout.after) section(s);

  const std::size_t root = resource_raw;
  put16(root + 14, 1);
  put32(root + 16, 6);
  put32(root + 20, 0x80000000u | names);
  put16(root + names + 12, entries - numbered);
  put16(root + names + 14, numbered);
  for (std::uint32_t k = 0; k < entries; ++k) {
    put32(root + names + 16 + 8 * k, k % 4096 + 1);
    put32(root + names + 20 + 8 * k, 0x80000000u | languages);
  }
  put16(root + languages + 14, 1);
  put32(root + languages + 16, 0x409);
  put32(root + languages + 20, data_entry);
  put32(root + data_entry, kPeResourceVa + block);
  put32(root + data_entry + 4, static_cast<std::uint32_t>(strings.size()));
  b.replace(root + block, strings.size(), strings);
  return b;
}

// The largest image the format allows: 65,535 sections, the resource section last of the
// ones that lie in the way, and 131,070 string block entries (3.6 MB).
inline std::string LargestPeImage() {
  CPeImageLayout layout;
  layout.filler_sections = 0xFFFF - 1;
  layout.block_entries = 2 * 0xFFFF;
  return BuildPeImage(layout);
}
