#include "verify/attribution.h"

#include <algorithm>
#include <cstdlib>
#include <map>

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
  static_cast<PatternRecorder*>(self)->pending_.push_back(ea);
}

void PatternRecorder::Close(std::string pattern, ea_t address) {
  store::PatternHit hit{std::move(pattern), address, std::move(pending_)};
  pending_.clear();
  std::sort(hit.written.begin(), hit.written.end());
  hit.written.erase(std::unique(hit.written.begin(), hit.written.end()), hit.written.end());
  hits_.push_back(std::move(hit));
}

void PatternRecorder::Message(const std::string& text) {
  inner_->Message(text);
  // "Pattern %s found at %X\n": the name may hold anything, the address is last.
  static const std::string kHead = "Pattern ", kMiddle = " found at ";
  if (text.size() < kHead.size() || text.compare(0, kHead.size(), kHead) != 0 ||
      text.back() != '\n') {
    return;
  }
  const size_t middle = text.rfind(kMiddle);
  if (middle == std::string::npos || middle < kHead.size()) return;
  const std::string hex =
      text.substr(middle + kMiddle.size(), text.size() - 1 - middle - kMiddle.size());
  const auto address = ParseHex(hex, BADADDR);
  if (!address) return;
  Close(text.substr(kHead.size(), middle - kHead.size()), static_cast<ea_t>(*address));
}

std::vector<store::PatternHit> PatternRecorder::TakeHits() {
  if (!pending_.empty()) Close("", BADADDR);
  std::vector<store::PatternHit> out = std::move(hits_);
  hits_.clear();
  return out;
}

void AttributePatches(const std::vector<store::RunRecord>& runs, std::vector<Patch>* patches) {
  std::map<ea_t, const std::string*> writer;  // later hits win
  for (const store::RunRecord& run : runs) {
    for (const store::PatternHit& hit : run.hits) {
      for (ea_t ea : hit.written) writer[ea] = &hit.pattern;
    }
  }
  for (Patch& p : *patches) {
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
