// The rule file loader: dravlen.xml, parsed by TinyXML, into the rule base.
#pragma once

#include <string>

class TiXmlDocument;
class TiXmlElement;

namespace dravlen {

// The module-wide parsed rule file. It stays filled until the next load
// replaces it; the rule base keeps copies, never pointers into it.
TiXmlDocument& RuleDocument();

// Loads the file at path into RuleDocument, emptying it first. False when the
// file cannot be opened, is empty or is not well-formed XML, and when its
// elements nest deeper than the parser can safely follow (256 levels).
bool LoadRuleDocument(const char* path);

// The same from text in memory (fuzzing, tests).
bool ParseRuleDocument(const std::string& text);

// Fills the rule base from RuleDocument, emptying it first. False after a
// duplicate group or pattern name, which has been reported in the output
// window; the rule base then holds what came before the duplicate. A document
// without any element loads an empty rule base and succeeds.
bool LoadRules();

// The text nodes directly under element, joined, with every space, tab, CR
// and LF removed. Comments, CDATA sections and nested elements do not count.
// Empty for no element.
std::string GetElementText(const TiXmlElement* element);

}  // namespace dravlen
