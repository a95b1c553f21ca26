// Stand-in of the suite's external engine 11, "Engine11.dll": its "CreateZorObject" makes engine
// 11 (pellan3/EngineBase.h) for the class below, the engine the controller asks whether it is
// busy and how many items it holds, and the one that repairs process items and start-up entries.
//
// Switches (machine settings, section [engine11], read on every call):
//   busy = 0: property 500 answers VT_BOOL true when 1;
//   queued = 0: property 501 (VT_UI4);
//   stat = 0: property 502 (VT_UI4);
//   fix = 1: what Fix answers;
//   report = 0: what ReportItem answers (0 hands the item's path to the sink and answers the
//     sink's result; any other value is answered without calling the sink);
//   error (unset): the text property 503 answers (VT_BSTR), e.g.
//     "<syserror>5</syserror><modeerror>3758096385</modeerror>"; E_NOTIMPL when unset.
// Each engine records its calls; GetProperty id 1 answers them (VT_BSTR): "Init", "Fix <path>",
// "ReportItem <path>", "Cancel", "Uninit" lines in call order.
// Record of the module (exported control functions; thread-safe; kept while the module is loaded):
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"

inline constexpr CLSID kEngine11ClassId = winsim::MakeGuid("{6C4A0B51-2E7D-4F0A-9A55-0B11E11E0B11}");
inline constexpr DWORD kEngine11PropCalls = 1;

// "Engine11CallCount": how often `name` ("CreateZorObject", "Fix", "Cancel", ...) was called since
// the module was loaded or the last reset.
using Engine11CallCountFunction = unsigned (*)(const char* name);
inline constexpr char kEngine11CallCount[] = "Engine11CallCount";
// "Engine11LiveObjects": engines made and not yet destroyed.
using Engine11LiveObjectsFunction = unsigned (*)();
inline constexpr char kEngine11LiveObjects[] = "Engine11LiveObjects";
// "Engine11ResetCalls": forgets every recorded call.
using Engine11ResetCallsFunction = void (*)();
inline constexpr char kEngine11ResetCalls[] = "Engine11ResetCalls";
