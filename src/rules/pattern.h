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

  std::string GetSearch() const { return Search; }
  std::string GetReplace() const { return Replace; }
  std::string GetName() const { return Name; }
  void SetSearch(const std::string& text) { Search = text; }
  void SetReplace(const std::string& text) { Replace = text; }
  void SetName(const std::string& text) { Name = text; }

  // Read without a copy, for the engine's hot paths.
  const std::string& SearchText() const { return Search; }
  const std::string& ReplaceText() const { return Replace; }
  const std::string& NameText() const { return Name; }

  std::string Search;
  std::string Replace;
  std::string Name;
  bool IsDefault;
};

}  // namespace dravlen
