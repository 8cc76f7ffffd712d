// Bounds-checked little-endian reads over a file held in memory, shared by
// the loaders. Offsets and sizes from a file are 32-bit, so sums and
// products of two of them are done in 64 bits and never wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wb::detail {

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}

  uint64_t size() const { return data_.size(); }
  // True when [offset, offset + count) lies inside the file.
  bool Has(uint64_t offset, uint64_t count) const {
    return offset <= data_.size() && count <= data_.size() - offset;
  }
  // The callers check Has() first; out of range reads give 0.
  uint8_t U8(uint64_t offset) const { return Has(offset, 1) ? data_[offset] : 0; }
  uint16_t U16(uint64_t offset) const {
    return static_cast<uint16_t>(U8(offset) | U8(offset + 1) << 8);
  }
  uint32_t U32(uint64_t offset) const {
    return static_cast<uint32_t>(U16(offset)) | static_cast<uint32_t>(U16(offset + 2)) << 16;
  }
  const uint8_t* At(uint64_t offset) const { return data_.data() + offset; }

  // The NUL-terminated string at offset within [offset, end), at most
  // max_length characters; nothing when it has no end in that window.
  std::optional<std::string> CString(uint64_t offset, uint64_t end, size_t max_length) const {
    if (end > data_.size()) end = data_.size();
    std::string out;
    for (uint64_t at = offset; at < end && out.size() <= max_length; ++at) {
      if (data_[at] == 0) return out;
      out.push_back(static_cast<char>(data_[at]));
    }
    return std::nullopt;
  }

 private:
  const std::vector<uint8_t>& data_;
};

}  // namespace wb::detail
