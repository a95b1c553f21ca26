// Stand-in of the suite's localised resource library "DsRes.dll": a module that carries a string
// table with the engine's text ids, in English, registered when the module is attached.
//
// Switches (machine settings, section [dsres], read when the module is attached):
//   language = 1033: the language of the registered table;
//   missing (unset): comma-separated text ids left out of the table.
// An unloadable library is made with winsim::test::SetModuleHidden("DsRes.dll", true).
#pragma once

#include <cstdint>

// "DsResStandinTextCount": how many texts the module registered when it was attached.
using DsResStandinTextCountFunction = unsigned (*)();
inline constexpr char kDsResStandinTextCount[] = "DsResStandinTextCount";
