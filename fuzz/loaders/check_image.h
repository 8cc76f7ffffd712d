// What every load must give, whatever the file: the fuzzers abort on the
// first broken rule, so a finding is more than "it did not crash".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "loaders/image.h"

namespace fuzz {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline void CheckLoad(const std::vector<uint8_t>& file, std::optional<uint32_t> base) {
  const wb::LoadResult result = wb::LoadImage(file, base);
  Require(result.ok == result.error.empty());
  if (!result.ok) return;
  const wb::Image& image = result.image;
  Require(!image.segments.empty());
  for (const wb::ImageSegment& s : image.segments) {
    Require(s.size > 0 && s.bytes.size() <= s.size);
    Require(uint64_t{s.start} + s.size <= uint64_t{1} << 32);  // no wrap
    Require(s.executable == (s.segment_class == wb::SegmentClass::Code));
    Require(s.segment_class != wb::SegmentClass::Bss || s.bytes.empty());
    Require(s.file_offset + s.bytes.size() <= file.size());
    for (uint64_t i : {uint64_t{0}, uint64_t{s.bytes.size()} - 1}) {
      if (i >= s.bytes.size()) continue;
      const auto offset = wb::FileOffsetOf(image, s.start + static_cast<uint32_t>(i));
      Require(offset && *offset < file.size() && file[*offset] == s.bytes[i]);
    }
    for (const wb::ImageSegment& other : image.segments) {
      Require(&other == &s || s.start >= uint64_t{other.start} + other.size ||
              other.start >= uint64_t{s.start} + s.size);
    }
  }
  auto inside = [&](uint32_t address) {
    for (const wb::ImageSegment& s : image.segments) {
      if (address >= s.start && address - s.start < s.size) return true;
    }
    return false;
  };
  Require(!image.entry || inside(*image.entry));
  // One symbol per address, one address per name.
  std::set<uint32_t> addresses;
  std::set<std::string> names;
  for (const wb::ImageSymbol& symbol : image.symbols) {
    Require(!symbol.name.empty() && inside(symbol.address));
    Require(addresses.insert(symbol.address).second && names.insert(symbol.name).second);
  }
}

}  // namespace fuzz
