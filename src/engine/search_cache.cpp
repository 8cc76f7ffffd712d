/*
 * Returns the leading byte tokens of a search text, looked up by the address of its characters:
 * first in a recent slot, then in the map. A stored copy that differs from the text is read again
 * in place.
 */
#include "engine/search_cache.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/syntax.h"

namespace dravlen {

const SearchCache::Leading& SearchCache::Get(const char* text, uint32_t length) {
  // The slot comes from the address without its low three bits: 0x1008 gives 513 % 64, slot 1.
  Recent& recent = recent_[(reinterpret_cast<uintptr_t>(text) >> 3) % kRecent];
  if (recent.text == text && recent.leading->text.size() == length &&
      std::memcmp(recent.leading->text.data(), text, length) == 0)
    return *recent.leading;
  auto found = texts_.find(text);
  if (found != texts_.end() && found->second.text.size() == length &&
      std::memcmp(found->second.text.data(), text, length) == 0) {
    recent = Recent{text, &found->second};
    return found->second;
  }
  // Read aside and moved in at the end: a failed allocation on the way
  // leaves no half-read entry that a later trial would trust.
  Leading leading;
  leading.text.assign(text, length);
  uint32_t pos = 0;
  uint8_t value = 0, mask = 0;
  while (uint32_t taken = ReadByteToken(text + pos, value, mask)) {
    leading.value.push_back(value);
    leading.mask.push_back(mask);
    pos += taken;
  }
  leading.rest = pos;
  if (found != texts_.end()) {
    found->second = std::move(leading);
    recent = Recent{text, &found->second};
    return found->second;
  }
  // Clearing the map would leave every recent slot pointing at freed entries, so the slots are
  // emptied too.
  if (texts_.size() >= kMaxTexts) {
    texts_.clear();
    for (Recent& r : recent_) r = Recent{};
  }
  Leading& added = texts_.emplace(text, std::move(leading)).first->second;
  recent = Recent{text, &added};
  return added;
}

}  // namespace dravlen
