// The localised resource library stand-in: registers its English string table on attach.
#include "dsres_control.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/resource.h"

namespace {

// On process attach, takes the ids to leave out from the settings, copies the remaining rows of
// this array into a table and registers it for the module under one language. The number of
// registered rows is kept for the exported count. Line feeds and %s marks go into the table as
// they stand; nothing here splits or fills them.
const winsim::ResourceString kEnglishTexts[] = {
    {12071, u"Trojan"},
    {12061, u"Infected file"},
    {12148, u"High-risk program"},
    {12067, u"Tampered file"},
    {12031, u"Dangerous program"},
    {12050, u"Adware"},
    {12102, u"Unneeded start-up program"},
    {12179, u"Unneeded start-up driver"},
    {12057, u"Exploit program"},
    {12068, u"Missing system file"},
    {12081, u"Invalid start-up item"},
    {12037, u"Hijacked start-up file"},
    {12104, u"Hijacked system file"},
    {12208, u"Hidden file"},
    {12209, u"Damaged file"},
    {12210, u"Possibly disguised file"},
    {12211, u"File contains a macro virus"},
    {12055, u"Restore start-up"},
    {12054, u"Restore file"},
    {12043, u"Game cheat\nA cheat or private-server program of a game"},
    {12159, u"%s file is not original\nThe %s file was tampered with, a common intrusion means of trojans and viruses."},
    {12160, u"%s key file missing\nA missing key file can stop the software from working properly."},
    {12161, u"A file not normally found in the %s folder\nAn extra file may be junk or a disguised malicious plug-in."},
    {12188, u"Android malware"},
    {12195, u"Process infected by a virus or trojan"},
    {12196, u"Dangerous process"},
    {12197, u"The process was injected or modified by a dangerous program"},
    {12200, u"Process ID"},
    {12201, u"Unknown or damaged archive"},
    {12202, u"The archive cannot be checked or is damaged; quarantine is advised"},
};

// Stays 0 until a registration has succeeded.
unsigned g_registered = 0;

// Reads "12071,x,12050" as the ids 12071 and 12050. An empty setting gives an empty set.
std::set<unsigned> MissingIds() {
  std::set<unsigned> ids;
  std::stringstream list(winsim::MachineSettingOr("dsres", "missing", ""));
  std::string item;
  while (std::getline(list, item, ',')) {
    try {
      // stoul throws for text without a leading number and for one out of range; both exceptions
      // derive from std::exception. It stops at the first non-digit, so "12071abc" counts as
      // 12071.
      ids.insert(static_cast<unsigned>(std::stoul(item)));
    } catch (const std::exception&) {
      // An entry that is not a number leaves nothing out.
    }
  }
  return ids;
}

}  // namespace

extern "C" {

unsigned DsResStandinTextCount() { return g_registered; }

BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  const std::set<unsigned> missing = MissingIds();
  std::vector<winsim::ResourceString> table;
  for (const winsim::ResourceString& text : kEnglishTexts) {
    // An id that is not in the array has no effect. Leaving out 12071 and 12050 registers 28 of
    // the 30 rows.
    if (missing.count(text.id) == 0) table.push_back(text);
  }
  const auto language = static_cast<WORD>(winsim::MachineSettingInt("dsres", "language", 1033));
  // FALSE during process attach makes the loading of the library fail.
  if (!winsim::RegisterModuleStrings(module, language, table)) return FALSE;
  g_registered = static_cast<unsigned>(table.size());
  return TRUE;
}

}  // extern "C"
