// Non-PE pass rules: rules read from the settings document that recognise items delivered by the
// plug-in enumerators by their properties, and hand the matching rule's back value to the
// controller.
#include <cstring>

#include "config/BlackWhiteRuleTypes.h"
#include "config/SettingsXml.h"
#include "core/WideText.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/environment.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"
#include "winsim/shlwapi.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

constexpr DWORD kExpandUnits = 1024;
// Threat identifiers whose items are tested against the rules.
constexpr DWORD kPassThreatA = 2016;
constexpr DWORD kPassThreatB = 2057;

std::u16string TextOf(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::u16string NumberText(DWORD value) {
  char16_t text[16] = {};
  wsprintfW(text, u"%u", value);
  return text;
}

// The node's own text; empty when it cannot be read.
std::u16string NodeText(IXmlNode* node) {
  winsim::Bstr text;
  if (node == nullptr || FAILED(node->GetText(text.out()))) return {};
  return std::u16string(text.view());
}

// The property text chosen by `pos`; false for a code without a property.
bool PropertyText(IAutorunItem* item, BYTE pos, std::u16string* text) {
  switch (pos) {
    case 1: *text = TextOf(item->GetKeyPath()); return true;
    case 2: *text = TextOf(item->GetValueName()); return true;
    case 3: *text = TextOf(item->GetValueData()); return true;
    case 4: *text = TextOf(item->GetName()); return true;
    case 5: *text = TextOf(item->GetFilePath()); return true;
    case 6: *text = NumberText(item->GetPosition()); return true;
    // The root key handle is cut to its low 32 bits and written in decimal, so a rule has to give
    // HKEY_LOCAL_MACHINE (0x80000002) as 2147483650.
    case 7: *text = NumberText(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(item->GetRootKey()))); return true;
    case 8: {
      // PathFindExtensionW returns a pointer into `file`, so `file` must outlive the copy. The
      // text keeps its dot, as in ".dll", and is empty for a name without an extension.
      const std::u16string file = TextOf(item->GetFilePath());
      *text = std::u16string(std::u16string_view(PathFindExtensionW(file.c_str())).substr(0, 255));
      return true;
    }
    default: return false;
  }
}

// Numeric properties are compared as text too, so with cmp 2 a value of "1" also holds for
// position 10. An unknown pos or cmp fails the condition, and with it the whole rule.
bool ConditionHolds(IAutorunItem* item, const NonPePassCondition& condition) {
  std::u16string text;
  if (!PropertyText(item, condition.pos, &text)) return false;
  switch (condition.cmp) {
    case 0: return text == condition.value;
    case 1: return EqualsNoCase(text, condition.value);
    case 2: return text.find(condition.value) != std::u16string::npos;
    case 3: return FindNoCase(text, condition.value) != std::u16string::npos;
    default: return false;
  }
}

// The value with environment variables expanded, or the value itself when the expansion does
// not fit the buffer or comes out empty.
std::u16string ExpandConditionValue(const std::u16string& value) {
  char16_t expanded[kExpandUnits] = {};
  const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), expanded, kExpandUnits);
  // The count includes the terminator: 1022 is the largest accepted, and 1023 keeps the unexpanded
  // value.
  if (needed == 0 || needed > kExpandUnits - 2 || expanded[0] == 0) return value;
  return expanded;
}

}  // namespace

// Replaces the whole list on each call. The result is 1 in every case, even for a null `rules`, so
// it does not tell whether a rule was read.
int CBlackWhiteRuleTypes::LoadBackItems(IXmlNode* document, const char16_t* path,
                                        std::vector<NonPePassRule>* rules) {
  if (rules == nullptr) return 1;
  rules->clear();
  for (const ComPtr<IXmlNode>& ruleNode : SelectXmlNodes(document, path)) {
    NonPePassRule rule;
    rule.back = static_cast<DWORD>(SettingsTextToInt(GetChildText(ruleNode.Get(), u"back").c_str()));
    for (const ComPtr<IXmlNode>& itemNode : SelectXmlNodes(ruleNode.Get(), u"item")) {
      NonPePassCondition condition;
      condition.pos = static_cast<BYTE>(SettingsTextToInt(GetAttributeText(itemNode.Get(), u"pos").c_str()));
      condition.cmp = static_cast<BYTE>(SettingsTextToInt(GetAttributeText(itemNode.Get(), u"cmp").c_str()));
      condition.value = NodeText(itemNode.Get());
      const int expand = SettingsTextToInt(GetAttributeText(itemNode.Get(), u"exp").c_str());
      // Expansion happens once, here, so Check compares against the environment as it was at load
      // time.
      if (expand != 0 && !condition.value.empty()) condition.value = ExpandConditionValue(condition.value);
      rule.conditions.push_back(std::move(condition));
    }
    // A rule without conditions must not be stored: Check would find nothing to fail in it and
    // report a match for every item it is given.
    if (!rule.conditions.empty()) rules->push_back(std::move(rule));
  }
  return 1;
}

// Filters by threat identifier before asking for any interface. `back` stays untouched on these
// early exits, whereas Check zeroes it first, so a caller can rely on it only after a result of 1.
int CBlackWhiteRuleTypes::CheckPassNoPE(IDSScanResultItem* item, DWORD* back) const {
  if (item == nullptr) return 0;
  const DWORD threat = item->GetThreatId();
  if (threat != kPassThreatA && threat != kPassThreatB) return 0;
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem == nullptr) return 0;
  IAutorunItem* source = nullptr;
  if (FAILED(enumItem->QueryInterface(IID_IAutorunItem, reinterpret_cast<void**>(&source))) || source == nullptr) {
    return 0;
  }
  const int matched = nonPeChecker.Check(source, nonPePassRules, back);
  // Balances the reference that QueryInterface added; Check keeps no pointer to the item.
  source->Release();
  return matched;
}

// All conditions of a rule must hold, and the first rule that fits wins, so the order of `rules`
// decides the back value when several fit.
int CCheckPassNoPE::Check(IUnknown* item, const std::vector<NonPePassRule>& rules, DWORD* back) const {
  if (item == nullptr) return 0;
  if (back != nullptr) *back = 0;
  // The cast makes no run-time check: `item` must really be an IAutorunItem pointer, like the one
  // CheckPassNoPE obtains.
  auto* source = static_cast<IAutorunItem*>(item);
  for (const NonPePassRule& rule : rules) {
    bool holds = true;
    for (const NonPePassCondition& condition : rule.conditions) {
      if (!ConditionHolds(source, condition)) {
        holds = false;
        break;
      }
    }
    if (holds) {
      if (back != nullptr) *back = rule.back;
      return 1;
    }
  }
  return 0;
}

}  // namespace pellan3
