// Stand-in of an engine module, "TestEngine.dll": its "CreateZorObject" makes test engines
// (pellan3/EngineBase.h), or test enumerators (pellan3/EnumItem.h), for the classes the machine
// settings name, so the engine and enumerator managers' creation, reuse, option routing and
// release can be watched.
//
// Switches (machine settings, section [testengine], read on every call; <clsid> is the braced
// upper-case class identifier):
//   <clsid>.id (unset): the engine id of that class; a class without it answers E_NOTIMPL;
//   <clsid>.name (unset = the engine has no name): the engine's name;
//   <clsid>.result = 0: the factory's result for the class (decimal, e.g. -2147467259); with a
//     failure it still hands out a pointer, to memory that is no engine (a caller must not use it);
//   <clsid>.refuse (unset): an option key the engine answers E_NOTIMPL to (all others S_OK);
//   <clsid>.uninit = 0: what Uninit answers;
//   <clsid>.pending = 0: what GetPendingCount answers;
//   <clsid>.answer = 0: 1 makes the engine keep every item it is offered and post a task of it to
//     its owner (QueueItem); the task reports the item back (OnEngineItemDone) when it runs;
//   <clsid>.verdict (unset): a threat name the answering engine gives, before reporting, as its
//     result record (threat id 2000, kind 1 trojan, level 100, fix flags 0x101: quarantine) to
//     every item whose path holds <clsid>.verdictfor (any path when that is unset); ReportItem
//     hands the item's path to the repair's sink;
//   <clsid>.enumtype (unset): makes that class a test enumerator of this type instead: its
//     Enumerate hands the callback one item of its type per '|'-separated path of its
//     "generic.scancontent", then <clsid>.count (0) items "C:\items\item<n>.exe", each followed
//     by enumerator message kTestEnumProgressMessage (an answer of 1 ends the run), until stopped;
//     GetProperty 1 and 3 record its options and its Init, Uninit, Reset, Start, Enumerate and
//     Stop calls; kTestEnumPropContext gives the factory's context as VT_UI4; a question that
//     hands an item by reference (VT_BYREF, the progress meter's) is answered E_NOTIMPL;
//   <clsid>.enumerate = 0: what the test enumerator's Enumerate answers;
//   <clsid>.block = 0: 1 makes its Enumerate run until its Stop is called (at most ten seconds).
// A module without the factory entry is made with winsim::test::SetModuleEntryHidden.
//
// Each engine records its calls; GetProperty answers them (VT_BSTR):
//   id 1: every SetOption as "key=value\n", in call order;
//   id 2: every Notify code as "code\n"; id 3: "Init", "Uninit", "Reset", "Enable" lines.
// Record of the module (exported control functions; thread-safe; kept while the module stays
// loaded):
#pragma once

#include "winsim/types.h"

// "TestEngineLiveObjects": engines made and not yet destroyed.
using TestEngineLiveObjectsFunction = unsigned (*)();
inline constexpr char kTestEngineLiveObjects[] = "TestEngineLiveObjects";
// "TestEngineCallCount": how often `name` ("CreateZorObject", "Uninit", "Release", ...) was called
// since the module was loaded or the last reset.
using TestEngineCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kTestEngineCallCount[] = "TestEngineCallCount";
// "TestEngineResetCalls": forgets every recorded call.
using TestEngineResetCallsFunction = void (*)();
inline constexpr char kTestEngineResetCalls[] = "TestEngineResetCalls";

// GetProperty ids of the engines' own records.
inline constexpr DWORD kTestEnginePropOptions = 1;
inline constexpr DWORD kTestEnginePropNotifies = 2;
inline constexpr DWORD kTestEnginePropLifecycle = 3;
inline constexpr DWORD kTestEnumPropContext = 4;
// The enumerator message a test enumerator sends after each item (one the controller ignores).
inline constexpr DWORD kTestEnumProgressMessage = 7;
