/*
 * Records which pattern's match wrote which bytes during a run, and labels each database patch
 * with the pattern that last wrote it. While a PatternRecorder exists it is the kernel's
 * byte-write observer: written addresses gather in pending_ until a matching found message
 * arrives, and Close then files them as one hit. TakeHits files any leftover writes and hands the
 * list over. AttributePatches maps each written address to its last writer across the runs, and
 * each patch takes the writer of its lowest written address.
 */
#include "verify/attribution.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "dravhost/database.h"
#include "store/patches.h"
#include "text/hex.h"

namespace wb::verify {

PatternRecorder::PatternRecorder(dravhost::UserInterface* inner) : inner_(inner) {
  dravhost::SetByteWriteObserver(&PatternRecorder::OnWrite, this);
}

PatternRecorder::~PatternRecorder() {
  dravhost::SetByteWriteObserver(nullptr, nullptr);
}

void PatternRecorder::OnWrite(ea_t ea, void* self) {
  // An address written twice appears twice here; Close removes the repeats.
  static_cast<PatternRecorder*>(self)->pending_.push_back(ea);
}

void PatternRecorder::Close(std::string_view pattern, ea_t address) {
  std::sort(pending_.begin(), pending_.end());
  pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
  hits_.Add(pattern, address, pending_);
  pending_.clear();
}

void PatternRecorder::Message(const std::string& text) {
  inner_->Message(text);
  // "Pattern %s found at %X\n": the name may hold anything, the address is last.
  constexpr std::string_view kHead = "Pattern ", kMiddle = " found at ";
  const std::string_view line = text;
  if (!line.starts_with(kHead) || !line.ends_with('\n')) return;
  // rfind splits at the last " found at ", so a name that holds the phrase stays whole. For
  // example, "Pattern a found at b found at 401000\n" gives the name "a found at b" and the
  // address 401000.
  const size_t middle = line.rfind(kMiddle);
  if (middle == std::string_view::npos || middle < kHead.size()) return;
  const std::string_view hex =
      line.substr(middle + kMiddle.size(), line.size() - 1 - middle - kMiddle.size());
  // An empty text, a non-hex character or a value above BADADDR leaves the line unrecorded.
  const auto address = ParseHex(hex, BADADDR);
  if (!address) return;
  Close(line.substr(kHead.size(), middle - kHead.size()), static_cast<ea_t>(*address));
}

store::HitList PatternRecorder::TakeHits() {
  // Writes after the last message become a hit with the name "" and the address BADADDR.
  if (!pending_.empty()) Close("", BADADDR);
  return std::exchange(hits_, store::HitList());
}

void AttributePatches(const std::vector<store::RunRecord>& runs, std::vector<Patch>* patches) {
  // Later runs and later hits overwrite earlier entries for the same address.
  std::map<ea_t, const std::string*> writer;  // later hits win
  for (const store::RunRecord& run : runs) {
    for (const store::HitList::Hit hit : run.hits) {
      for (ea_t ea : hit.written) writer[ea] = &hit.pattern;
    }
  }
  for (Patch& p : *patches) {
    // The first written address at or past the patch start; it counts only if it lies inside the
    // patch.
    auto it = writer.lower_bound(p.start);
    if (it != writer.end() && it->first < p.end()) p.pattern = *it->second;
  }
}

std::vector<Patch> PatchesOf(const store::Project& project) {
  std::vector<Patch> out;
  for (store::PatchRun& run : store::ListPatches()) {
    out.push_back({run.start, std::move(run.old_bytes), std::move(run.new_bytes), ""});
  }
  AttributePatches(project.runs, &out);
  return out;
}

}  // namespace wb::verify
