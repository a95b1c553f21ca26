// Stand-in of the suite's localisation library "i18n.dll": "CreateI18N" hands out the
// localisation object of pellan3/LocalisationObject.h. Language folders are laid out as
// "<suite folder>\\i18n\\<language id in decimal>".
//
// Switches (machine settings, section [i18n], read on every call):
//   create = 1: 0 makes CreateI18N answer 0 (no object);
//   init = 1: 0 makes Initialize answer 0;
//   language = the machine's UI language: what GetCurrentLanguage answers (0 makes it fail);
//   folder = 1: 0 makes GetLanguageFolder answer 0;
//   folderpath (unset): when set, the folder GetLanguageFolder answers for every language.
// A missing entry is made with winsim::test::SetModuleEntryHidden("i18n.dll", "CreateI18N",
// true); an unloadable library with winsim::test::SetModuleHidden("i18n.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded):
#pragma once

#include "winsim/types.h"

// "I18nStandinCallCount": how often the object operation or entry `name` ("CreateI18N",
// "Release", "Initialize", "GetCurrentLanguage", "GetLanguageFolder") was called since the last
// reset.
using I18nStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kI18nStandinCallCount[] = "I18nStandinCallCount";
// "I18nStandinResetCalls": forgets every recorded call.
using I18nStandinResetCallsFunction = void (*)();
inline constexpr char kI18nStandinResetCalls[] = "I18nStandinResetCalls";
// "I18nStandinLiveObjects": objects handed out and not yet released.
using I18nStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kI18nStandinLiveObjects[] = "I18nStandinLiveObjects";
// "I18nStandinLastFolder": copies the folder last given to Initialize (at most size - 1
// characters and a terminator); answers its full length.
using I18nStandinLastFolderFunction = DWORD (*)(LPWSTR buffer, DWORD size);
inline constexpr char kI18nStandinLastFolder[] = "I18nStandinLastFolder";
