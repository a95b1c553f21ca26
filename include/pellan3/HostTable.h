/* The host entry-point table that "DSEngLib_Init" fills: its layout (52 pointer-sized slots, slot 0
 * set by the host), the call form of every slot, the option blocks slot 24 accepts and the host
 * message numbers. Plain C declarations, usable from a host written in C or C++.
 * The slots may be called from any host thread; see each slot for what it guards. */
#ifndef PELLAN3_HOST_TABLE_H
#define PELLAN3_HOST_TABLE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The table ------------------------------------------------------------------------------ */

/* The value the host puts in slot 0 before DSEngLib_Init; any other value is refused. */
#define ENGLIB_TABLE_VERSION 2052u
#define ENGLIB_TABLE_SLOTS 52u

/* Slot 0 holds ENGLIB_TABLE_VERSION; slots 1-38 and 40-51 receive entry points; slot 39 is never
 * written (the host's value stays). Each slot is pointer-sized. */
typedef struct EngLibFunctionTable {
  uintptr_t slots[ENGLIB_TABLE_SLOTS];
} EngLibFunctionTable;

enum EngLibSlot {
  ENGLIB_SLOT_VERSION = 0,
  ENGLIB_SLOT_GET_VERSION = 1,
  ENGLIB_SLOT_RESERVED_2 = 2,
  ENGLIB_SLOT_RETURN_ZERO = 3,
  ENGLIB_SLOT_CREATE_MAIN_CONTROLLER = 4,
  ENGLIB_SLOT_INIT_CONTROLLER = 5,
  ENGLIB_SLOT_UNINIT_CONTROLLER = 6,
  ENGLIB_SLOT_DESTROY_CONTROLLER = 7,
  ENGLIB_SLOT_SET_CALLBACK = 8,
  ENGLIB_SLOT_SET_OPTION = 9,
  ENGLIB_SLOT_QUERY_OPTION = 10,
  ENGLIB_SLOT_START_SCAN_WITH_TARGETS = 11,
  ENGLIB_SLOT_PAUSE_SCAN = 12,
  ENGLIB_SLOT_RESUME_SCAN = 13,
  ENGLIB_SLOT_STOP_SCAN = 14,
  ENGLIB_SLOT_USE_ENGINE_DIRECT = 15,
  ENGLIB_SLOT_GET_CATEGORY_DISPLAY_STRINGS = 16,
  ENGLIB_SLOT_BUILD_FILE_DETAILS_XML = 17,
  ENGLIB_SLOT_GET_ITEM_HOST_CODE = 18,
  ENGLIB_SLOT_GROUP_LOAD = 19,
  ENGLIB_SLOT_GROUP_ENTRY_45 = 20,
  ENGLIB_SLOT_GROUP_ENTRY_44 = 21,
  ENGLIB_SLOT_GROUP_ENTRY_47 = 22,
  ENGLIB_SLOT_GROUP_ENTRY_46 = 23,
  ENGLIB_SLOT_SET_OPTION_BLOCK = 24,
  ENGLIB_SLOT_CLEAR_SMART_FILE_CACHE = 25,
  ENGLIB_SLOT_GROUP_ENTRY_50 = 26,
  ENGLIB_SLOT_GROUP_ENTRY_51 = 27,
  ENGLIB_SLOT_IS_ENGINE11_BUSY = 28,
  ENGLIB_SLOT_GROUP_ENTRY_52 = 29,
  ENGLIB_SLOT_COUNT_ENGINE_QUEUED = 30,
  ENGLIB_SLOT_GROUP_ENTRY_56 = 31,
  ENGLIB_SLOT_GROUP_ENTRY_59 = 32,
  ENGLIB_SLOT_GET_ITEM_TEXT = 33,
  ENGLIB_SLOT_GET_CONTROLLER_INFO = 34,
  ENGLIB_SLOT_HOST_REPORT_TEXT_2 = 35,
  ENGLIB_SLOT_GET_ONE = 36,
  ENGLIB_SLOT_RESERVED_37 = 37,
  ENGLIB_SLOT_PRE_EXIT = 38,
  ENGLIB_SLOT_HOST_OWNED_39 = 39,
  ENGLIB_SLOT_GROUP_ENTRY_53 = 40,
  ENGLIB_SLOT_GET_ITEM_DIGEST = 41,
  ENGLIB_SLOT_RPC_NOTIFY = 42,
  ENGLIB_SLOT_SET_STOP_REASON = 43,
  ENGLIB_SLOT_START_SCAN = 44,
  ENGLIB_SLOT_HOST_COMMAND = 45,
  ENGLIB_SLOT_GET_ENGINE_DESC = 46,
  ENGLIB_SLOT_CREATE_VYX_SCAN2 = 47,
  ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION = 48,
  ENGLIB_SLOT_CALL_OBJECT_SLOT_22 = 49,
  ENGLIB_SLOT_CREATE_APK_SCAN_ENG = 50,
  ENGLIB_SLOT_CALL_OBJECT_SLOT_3 = 51
};

/* ---- Types the slots pass --------------------------------------------------------------------- */

/* A main controller as the host holds it: opaque to a C host; for a C++ host it is the
 * controller's IMainController (pellan3/MainController.h). */
typedef struct EngLibController EngLibController;

/* The record slot 5 hands to the controller's initialisation: field 0 is not read, field 1 names
 * the signed engine-configuration package ("csp.sign"). */
typedef struct EngLibInitRecord {
  uintptr_t reserved;
  const char16_t* packagePath;
} EngLibInitRecord;

/* The host callback: (message, wparam, lparam, context) -> the host's answer. */
typedef uint32_t (*EngLibHostCallback)(uint32_t message, uint32_t wparam, intptr_t lparam,
                                       uintptr_t context);

/* Values slots 17, 26, 27, 31 and 35 hand on unchanged to their callee (one register each). */
#define ENGLIB_PASS_THROUGH_VALUES 6

/* ---- Call form of every slot ---------------------------------------------------------------- */
/* "ctrl" is a controller from slot 4. A null ctrl gives the result named without doing anything.
 * Results are 32-bit (HRESULT-style codes or 0/1) unless the type says otherwise. */

/* 1: writes 5, answers 1; a null out answers 0. */
typedef uint32_t (*EngLibGetVersionFn)(uint32_t* version);
/* 2: answers 0. */
typedef uint32_t (*EngLibReserved2Fn)(uintptr_t argument);
/* 3: answers 0. */
typedef uint32_t (*EngLibReturnZeroFn)(void);
/* 4: a new controller with one reference (the host's) into *ctrl: 0; 0x8007000E when it cannot be
 * made. A null out hands out nothing and answers 0. */
typedef int32_t (*EngLibCreateMainControllerFn)(EngLibController** ctrl);
/* 5: the controller's initialisation and its result; null ctrl 0x80070057. */
typedef int32_t (*EngLibInitControllerFn)(EngLibController* ctrl, const EngLibInitRecord* record);
/* 6: uninitialises, answers 0; null ctrl 0x80070057. */
typedef int32_t (*EngLibUninitControllerFn)(EngLibController* ctrl);
/* 7: uninitialises and releases the host's reference, answers 1; null ctrl 0. Items the host still
 * holds (from message 30) must be released first: they hold enumeration items of plug-ins that
 * the uninitialisation unloads. */
typedef uint32_t (*EngLibDestroyControllerFn)(EngLibController* ctrl);
/* 8: stores the callback and its context. */
typedef void (*EngLibSetCallbackFn)(EngLibController* ctrl, EngLibHostCallback callback, uintptr_t context);
/* 9: sets an option (key, value texts); null ctrl 0xE0810001. */
typedef int32_t (*EngLibSetOptionFn)(EngLibController* ctrl, const char16_t* key, const char16_t* value);
/* 10: reads an option into buffer; `sizeOrOut` is its in/out size in bytes (a uint32_t*), or for
 * the few keys the controller answers itself the out value (see the controller's QueryOption);
 * null ctrl 0xE0810001. */
typedef int32_t (*EngLibQueryOptionFn)(EngLibController* ctrl, const char16_t* key, char16_t* buffer,
                                       void* sizeOrOut);
/* 11: starts a scan over `count` target records (pellan3/ScanTarget.h); null ctrl 0x80070057. */
typedef int32_t (*EngLibStartScanWithTargetsFn)(EngLibController* ctrl, const void* const* targets,
                                                uint32_t count);
/* 12, 13: pause / resume, answer 1; null ctrl 0. */
typedef uint32_t (*EngLibPauseScanFn)(EngLibController* ctrl);
typedef uint32_t (*EngLibResumeScanFn)(EngLibController* ctrl);
/* 14: stop, answers 1; null ctrl 0. The second argument is not used. */
typedef uint32_t (*EngLibStopScanFn)(EngLibController* ctrl, uintptr_t unused);
/* 15: hands items straight to the smart-decision engine; null ctrl 0x80070057. */
typedef int32_t (*EngLibUseEngineDirectFn)(EngLibController* ctrl, void* const* items, uint32_t count,
                                           uint32_t flags);
/* 16: category display texts of an item (three out texts). */
typedef uint32_t (*EngLibGetCategoryDisplayStringsFn)(void* item, uint32_t category, uintptr_t unused,
                                                      const char16_t** name, const char16_t** description,
                                                      const char16_t** advice);
/* 17: (item, BSTR* out) the item's file-details text, 1 built / 0 not; 35: (item, item) 1 when
 * both name the same target; 26, 27, 31: values handed on unchanged to the deep-scan library, 0
 * when the callee is missing. */
typedef uintptr_t (*EngLibPassThroughFn)(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                                         uintptr_t f);
/* 18: an item's host code; 0 for a null item. */
typedef uint32_t (*EngLibGetItemHostCodeFn)(void* item, uint32_t* redirected, uint32_t* alternative);
/* 19: loads the deep-scan library from `path` once per process: 1 loaded, 0 not. */
typedef uint32_t (*EngLibGroupLoadFn)(const char16_t* path);
/* 20-23, 29, 32, 40: the deep-scan library's entry with the same values; 0 when it is missing. */
typedef uintptr_t (*EngLibGroupCall1Fn)(uintptr_t a);
typedef uintptr_t (*EngLibGroupCall2Fn)(uintptr_t a, uintptr_t b);
typedef uintptr_t (*EngLibGroupCall3Fn)(uintptr_t a, uintptr_t b, uintptr_t c);
typedef uintptr_t (*EngLibGroupCall4Fn)(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
typedef uintptr_t (*EngLibGroupCall5Fn)(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e);
typedef uintptr_t (*EngLibGroupCall6Fn)(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                                        uintptr_t f);
typedef uintptr_t (*EngLibGroupCall7Fn)(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                                        uintptr_t f, uintptr_t g);
/* 24: stores an option block of `kind` (below): 1 accepted, 0 refused. */
typedef uint32_t (*EngLibSetOptionBlockFn)(uint32_t kind, const void* block);
/* 25: clears the file cache of a temporary smart cache of the cloud library at `libraryPath`
 * (product and component cut to 29 characters, the cache path to 259): the clear's result, 0 when
 * none opens. */
typedef uint32_t (*EngLibClearSmartFileCacheFn)(const char16_t* libraryPath, const char16_t* product,
                                                const char16_t* component, const char16_t* cachePath);
/* 28, 30: engine 11 busy / tasks queued for engines; null ctrl 0. */
typedef uint32_t (*EngLibIsEngine11BusyFn)(EngLibController* ctrl);
typedef uint32_t (*EngLibCountEngineQueuedFn)(EngLibController* ctrl);
/* 33: copies the item's text property 1 (size in bytes): 1 copied whole, 0 otherwise. */
typedef uint32_t (*EngLibGetItemTextFn)(void* item, char16_t* buffer, uint32_t size);
/* 34: controller information of `kind`: 4 writes the uint32_t 0 and answers 1; 5 writes engine
 * 11's statistic (uint32_t) and answers its result; 7 writes a new BSTR with the statistics record
 * (the host frees it) and answers 1; 1-3 and 6 answer 0. 0 for a null out, another kind or a
 * null ctrl. */
typedef uint32_t (*EngLibGetControllerInfoFn)(EngLibController* ctrl, uint32_t kind, void* out);
/* 36: writes 1, answers 1; null out 0. */
typedef uint32_t (*EngLibGetOneFn)(uint32_t* out);
/* 37: answers 0. */
typedef uint32_t (*EngLibReserved37Fn)(uintptr_t a, uintptr_t b, uintptr_t c);
/* 38: the process's last words to the statistics reporter and the siblings; answers 1. */
typedef uint32_t (*EngLibPreExitFn)(void);
/* 41: the item's 16-byte digest and its text: 1 produced, 0 not. */
typedef uint32_t (*EngLibGetItemDigestFn)(void* item, uint8_t* digest, char16_t* text, uint32_t capacity);
/* 42: a notice to the local service: 1 when it answered 0 within 3000 ms, else 0. */
typedef uint32_t (*EngLibRpcNotifyFn)(uint32_t first, uint32_t second, const char16_t* text);
/* 43: records why the scan stops, answers 1; null ctrl 0. */
typedef uint32_t (*EngLibSetStopReasonFn)(EngLibController* ctrl, uint32_t reason);
/* 44: starts a scan without a target list; null ctrl 0x80070057. */
typedef int32_t (*EngLibStartScanFn)(EngLibController* ctrl);
/* 45: a host command; null ctrl 0x80070057. */
typedef int32_t (*EngLibHostCommandFn)(EngLibController* ctrl, uint32_t command, uintptr_t argument);
/* 46: an engine's description into buffer (in/out size); null ctrl 0x80070057. */
typedef int32_t (*EngLibGetEngineDescFn)(EngLibController* ctrl, uint32_t engineId, char16_t* buffer,
                                         uint32_t* size);
/* 47, 50: a new cloud model client / APK scan wrapper; null when none can be made. */
typedef void* (*EngLibCreateVyxScan2Fn)(uintptr_t unused);
typedef void* (*EngLibCreateApkScanEngFn)(void);
/* 48: adds a script function (a Lua C function) for the dispatch scripts: 1 added, 0 refused;
 * null ctrl 1. */
typedef uint32_t (*EngLibAddHostScriptFunctionFn)(EngLibController* ctrl, const char* name, void* function);
/* 49: the scan-result item's threat level (its 23rd operation); a null item answers 0. */
typedef uint32_t (*EngLibCallObjectSlot22Fn)(void* object, uintptr_t a, uintptr_t b);
/* 51: the scan-result item's SetProperty(a, b) (its fourth operation): 1 when not negative; 0
 * for a null object or a null b. */
typedef uint32_t (*EngLibCallObjectSlot3Fn)(void* object, uintptr_t a, uintptr_t b);

/* ---- Option blocks (slot 24) -------------------------------------------------------------- */
/* Opaque to this library: stored process-wide and handed unchanged to the cloud communication
 * library by a controller's initialisation. Set them before creating controllers. */

enum EngLibOptionBlockKind {
  ENGLIB_OPTION_HOST_BLOCK = 1,      /* exactly 2,068 bytes; needs the user-experience switch */
  ENGLIB_OPTION_REFUSED = 2,         /* always refused */
  ENGLIB_OPTION_IGNORED = 3,         /* accepted, nothing stored */
  ENGLIB_OPTION_MISKILL_BLOCK = 4,   /* 784 or 792 bytes */
  ENGLIB_OPTION_DWORD = 5            /* one 32-bit value */
};

#define ENGLIB_HOST_BLOCK_SIZE 2068u
#define ENGLIB_MISKILL_BLOCK_SIZE 792u
#define ENGLIB_MISKILL_BLOCK_SHORT_SIZE 784u
/* The tail of a fresh (or 784-byte) kind-4 block: the dwords at bytes 784 and 788. */
#define ENGLIB_MISKILL_TAIL_784 0u
#define ENGLIB_MISKILL_TAIL_788 0xFFFFFFEFu

/* Kind 1: size word, then the product texts (UTF-16) at bytes 4 (256 units), 516 (256 units) and
 * 1028 (260 units). */
typedef struct EngLibHostOptionBlock {
  uint32_t size;
  char16_t text4[256];
  char16_t text516[256];
  char16_t text1028[260];
  uint8_t reserved1548[520];
} EngLibHostOptionBlock;

/* Kind 4: size word (784 or 792), the body, and the two tail dwords of the full block. */
typedef struct EngLibMisKillOptionBlock {
  uint32_t size;
  uint8_t body[780];
  uint32_t value784;
  uint32_t value788;
} EngLibMisKillOptionBlock;

/* Kind 5: one dword. */
typedef struct EngLibDwordOptionBlock {
  uint32_t value;
} EngLibDwordOptionBlock;

/* Host message 110 from the sample upload: wparam is the upload message (1 a file's upload
 * starts, 2 progress, 3 a file's upload ended, 4-7 the library's events 1-4), lparam this block
 * (null for 4-7), valid during the call only. */
enum EngLibUploadMessage {
  ENGLIB_UPLOAD_STARTS = 1,
  ENGLIB_UPLOAD_PROGRESS = 2,
  ENGLIB_UPLOAD_ENDED = 3,
  ENGLIB_UPLOAD_EVENT_1 = 4 /* 4..7: the library's events 1..4 */
};
#define ENGLIB_UPLOAD_NOTIFY_BLOCK_SIZE 540u
typedef struct EngLibUploadNotifyBlock {
  uint32_t taskCount;  /* tasks in the uploader's list */
  uint32_t taskIndex;  /* tasks taken so far */
  uint32_t value1;     /* progress values of the library (message 2) */
  uint32_t value2;
  uint32_t succeeded;  /* 1 when the upload succeeded (message 3) */
  char16_t path[260];  /* the file (messages 1 and 3) */
} EngLibUploadNotifyBlock;

#ifdef __cplusplus
static_assert(sizeof(EngLibHostOptionBlock) == ENGLIB_HOST_BLOCK_SIZE, "kind-1 block size");
static_assert(offsetof(EngLibHostOptionBlock, text516) == 516, "kind-1 block layout");
static_assert(offsetof(EngLibHostOptionBlock, text1028) == 1028, "kind-1 block layout");
static_assert(sizeof(EngLibMisKillOptionBlock) == ENGLIB_MISKILL_BLOCK_SIZE, "kind-4 block size");
static_assert(offsetof(EngLibMisKillOptionBlock, value784) == 784, "kind-4 block layout");
static_assert(offsetof(EngLibMisKillOptionBlock, value788) == 788, "kind-4 block layout");
static_assert(sizeof(EngLibFunctionTable) == ENGLIB_TABLE_SLOTS * sizeof(void*), "pointer-sized slots");
static_assert(sizeof(EngLibUploadNotifyBlock) == ENGLIB_UPLOAD_NOTIFY_BLOCK_SIZE, "upload block size");
#else
_Static_assert(sizeof(EngLibHostOptionBlock) == ENGLIB_HOST_BLOCK_SIZE, "kind-1 block size");
_Static_assert(sizeof(EngLibMisKillOptionBlock) == ENGLIB_MISKILL_BLOCK_SIZE, "kind-4 block size");
#endif

/* ---- Host messages (the callback's first argument) --------------------------------------- */

enum EngLibHostMessage {
  ENGLIB_MSG_PROGRESS = 1,            /* lparam: progress record; throttled by ProgressInterval */
  ENGLIB_MSG_FIND_ITEM = 2,           /* lparam: the new scan-result item */
  ENGLIB_MSG_ENUMERATOR = 4,
  ENGLIB_MSG_ONE_ENGINE_FINISH = 5,   /* wparam: engine id; lparam: the item */
  ENGLIB_MSG_EVENT_10 = 10,
  ENGLIB_MSG_ENUMERATOR_MANAGER = 11,
  ENGLIB_MSG_ITEM_FINISH = 30,        /* lparam: the item; its reference passes to the host */
  ENGLIB_MSG_SCAN_FINISHED = 40,      /* wparam: the final controller state */
  ENGLIB_MSG_ENGINES_CREATED = 51,
  ENGLIB_MSG_ENGINES_CREATED_2 = 52,
  ENGLIB_MSG_EVENT_53 = 53,
  ENGLIB_MSG_EVENT_54 = 54,
  ENGLIB_MSG_CONTROLLER_OPERATION = 110,
  ENGLIB_MSG_ENUMERATOR_FIRST = 120,  /* 120..131 and 150..154 come from enumerators */
  ENGLIB_MSG_ENUMERATOR_LAST = 131,
  ENGLIB_MSG_PACKAGE_PASS_START = 127, /* the host's answer can veto the pass */
  ENGLIB_MSG_ENUMERATOR2_FIRST = 150,
  ENGLIB_MSG_ENUMERATOR2_LAST = 154,
  ENGLIB_MSG_LARGE_FILE_PASS_START = 155, /* the host's answer can veto the pass */
  ENGLIB_MSG_QUERY_NOTICE = 160,
  ENGLIB_MSG_STAGE = 200,
  ENGLIB_MSG_EMP_RULE = 300,
  ENGLIB_MSG_DIFFERENCE_301 = 301,
  ENGLIB_MSG_EVENT_302 = 302,
  ENGLIB_MSG_STRONG_MODE_PROGRESS = 304,
  ENGLIB_MSG_STRONG_MODE_DONE = 305,
  ENGLIB_MSG_SCAN_RUN_306 = 306,
  ENGLIB_MSG_DIFFERENCE_307 = 307,
  ENGLIB_MSG_EVENT_10002 = 10002,
  ENGLIB_MSG_DIRECT_DONE = 10003,     /* wparam: the controller state after the hand-over */
  ENGLIB_MSG_EVENT_10006 = 10006
};

#ifdef __cplusplus
}
#endif

#endif /* PELLAN3_HOST_TABLE_H */
