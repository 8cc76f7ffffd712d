// Which pattern made which bytes.
//
// PatternRecorder stands between the kernel and the user interface of a run:
// it passes every request on unchanged, watches the output window for
// "Pattern %s found at %X\n", and is told by the kernel of every byte that
// changes. The module prints that message after the match's writes, so the
// bytes changed since the message before belong to the match it reports.
// Bytes written by a trial that then failed go with the next match; those
// after the last message form a hit with no pattern.
#pragma once

#include <string>
#include <vector>

#include "dravhost/ui.h"
#include "store/database_file.h"
#include "verify/verifier.h"

namespace wb::verify {

class PatternRecorder : public dravhost::UserInterface {
 public:
  // Observes the kernel's writes from now until destroyed.
  explicit PatternRecorder(dravhost::UserInterface* inner);
  ~PatternRecorder() override;
  PatternRecorder(const PatternRecorder&) = delete;
  PatternRecorder& operator=(const PatternRecorder&) = delete;

  // The hits so far, in the order of the messages; empties the record.
  store::HitList TakeHits();

  void Message(const std::string& text) override;
  void Warning(const std::string& text) override { inner_->Warning(text); }
  void ShowWaitBox(const std::string& text) override { inner_->ShowWaitBox(text); }
  void HideWaitBox() override { inner_->HideWaitBox(); }
  bool WasCancelled() override { return inner_->WasCancelled(); }
  long PollCancel(long count) override { return inner_->PollCancel(count); }
  bool ReadSelection(ea_t* start, ea_t* end) override { return inner_->ReadSelection(start, end); }
  ea_t CurrentAddress() override { return inner_->CurrentAddress(); }
  bool AskForm(dravhost::Form* form) override { return inner_->AskForm(form); }

 private:
  static void OnWrite(ea_t ea, void* self);
  void Close(std::string_view pattern, ea_t address);

  dravhost::UserInterface* inner_;
  store::HitList hits_;
  std::vector<ea_t> pending_;  // written since the last message
};

// The pattern of each patch from the runs' hits: the last hit to write the
// patch's first attributed byte. Patches no hit wrote keep an empty pattern.
// runs: the records to look in (all of a project's, or one).
void AttributePatches(const std::vector<store::RunRecord>& runs, std::vector<Patch>* patches);

// The database's patches as the verifier takes them.
std::vector<Patch> PatchesOf(const store::Project& project);

}  // namespace wb::verify
