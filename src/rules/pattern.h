// One pattern of the rule file: a name, a search text and a replace text.
#pragma once

#include <string>
#include <utility>

namespace dravlen {

class CPattern {
 public:
  CPattern(std::string name, std::string search, std::string replace, bool isDefault)
      : Search(std::move(search)),
        Replace(std::move(replace)),
        Name(std::move(name)),
        IsDefault(isDefault) {}

  // The texts by reference: the cleaning driver reads them at every trial.
  // A caller that keeps one copies it.
  const std::string& GetSearch() const { return Search; }
  const std::string& GetReplace() const { return Replace; }
  const std::string& GetName() const { return Name; }
  // Set for a pattern that DefaultPatterns also lists; the engine walks that
  // list and never reads the flag.
  bool GetDefault() const { return IsDefault; }

  void SetSearch(const std::string& text) { Search = text; }
  void SetReplace(const std::string& text) { Replace = text; }
  void SetName(const std::string& text) { Name = text; }
  void SetDefault(bool isDefault) { IsDefault = isDefault; }

 private:
  std::string Search;
  std::string Replace;
  std::string Name;
  bool IsDefault;
};

}  // namespace dravlen
