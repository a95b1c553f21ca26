/* The eight functions "pellan3.dll" exports, with C linkage, for a host written in C or C++ that
 * links to them or looks them up by name. Any host thread may call any of them, before or after
 * DSEngLib_Init (except where a function says it needs it). */
#ifndef PELLAN3_EXPORTS_H
#define PELLAN3_EXPORTS_H

#include <stdint.h>

#include "pellan3/HostTable.h"

#ifdef __cplusplus
#include "winsim/guid.h"
typedef GUID Pellan3Guid;
extern "C" {
#else
typedef struct Pellan3Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} Pellan3Guid;
#endif

/* Fills `table` when its slot 0 holds ENGLIB_TABLE_VERSION and the suite's base library can make
 * its digest object (asked once per process; a refusal is final): 1. The first filling call loads
 * the localised texts, once per process. 0 for a null table, another version or a refused check;
 * the table is then not written. */
uint32_t DSEngLib_Init(EngLibFunctionTable* table);

/* An object of this library by class identifier: 0 with *object holding one reference; the
 * settings identifier {C643D290-2AEF-436A-9224-A7AA326AE584} answers the settings object's
 * QueryInterface; 0x80004001 for a class this library does not make (*object untouched);
 * 0x8007000E when the object cannot be made. `scanNumber` reaches only the file-path enumerator. */
int32_t CreateZorObject(uint32_t scanNumber, const Pellan3Guid* classId, void** object);

/* With a null class identifier and the settings interface identifier: the settings object's
 * QueryInterface status. Any other pair: 0 with *object untouched. */
int32_t EngCreateObject(const Pellan3Guid* classId, const Pellan3Guid* interfaceId, void** object);

/* The calling thread's last module error code (0 when none) and its detail into *detail (0 when
 * none; may be null). */
uint32_t GetModErrCode(uint32_t* detail);

/* Binds the low-level access library once per process and runs the front-fix repairs once;
 * always 1. */
uint32_t EngFrontFix(void);

/* 1 when the feature `name` (ASCII letters compared without case) is supported, else 0 (also for
 * a null name). */
uint32_t IsSupportFeature(const char16_t* name);

/* Joins the image files the strong-mode check recorded, each followed by ";", copies at most
 * capacity - 1 characters and a terminator into `buffer` (when buffer and capacity are not 0) and
 * answers the joined text's full length + 1 (a null buffer is the size query). */
uint32_t LTDWS_HQD(char16_t* buffer, uint32_t capacity);

/* Releases the scan-driver connection of this process. */
void DecRefats(void);

/* The exports' names for GetProcAddress. */
#define PELLAN3_EXPORT_INIT "DSEngLib_Init"
#define PELLAN3_EXPORT_CREATE_ZOR_OBJECT "CreateZorObject"
#define PELLAN3_EXPORT_ENG_CREATE_OBJECT "EngCreateObject"
#define PELLAN3_EXPORT_GET_MOD_ERR_CODE "GetModErrCode"
#define PELLAN3_EXPORT_ENG_FRONT_FIX "EngFrontFix"
#define PELLAN3_EXPORT_IS_SUPPORT_FEATURE "IsSupportFeature"
#define PELLAN3_EXPORT_LTDWS_HQD "LTDWS_HQD"
#define PELLAN3_EXPORT_DEC_REFATS "DecRefats"

typedef uint32_t (*DSEngLibInitFn)(EngLibFunctionTable* table);
typedef int32_t (*CreateZorObjectFn)(uint32_t scanNumber, const Pellan3Guid* classId, void** object);
typedef int32_t (*EngCreateObjectFn)(const Pellan3Guid* classId, const Pellan3Guid* interfaceId, void** object);
typedef uint32_t (*GetModErrCodeFn)(uint32_t* detail);
typedef uint32_t (*EngFrontFixFn)(void);
typedef uint32_t (*IsSupportFeatureFn)(const char16_t* name);
typedef uint32_t (*LTDWSHQDFn)(char16_t* buffer, uint32_t capacity);
typedef void (*DecRefatsFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* PELLAN3_EXPORTS_H */
