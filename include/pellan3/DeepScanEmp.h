// The deep-scan library's emp entries: "DsEmpEnum" enumerates the files the library chooses for
// the emp scan (each with a kernel path, digests, a kind and an extra value) and "DsEmpRule" says
// whether one of them is to be acted on. Both are plain exports; the enumeration calls its
// callback synchronously on the calling thread.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr char kDsEmpEnumExport[] = "DsEmpEnum";
inline constexpr char kDsEmpRuleExport[] = "DsEmpRule";

inline constexpr std::size_t kEmpMd5Size = 16;
inline constexpr std::size_t kEmpSha1Size = 20;
inline constexpr std::size_t kEmpExtraSize = 16;

// The callback, once per file, with ten parameters: 1 the context given to "DsEmpEnum", 4 the
// 16-byte MD5 or null, 5 the 20-byte SHA-1 or null, 6 the kernel path or null, 8 the kind, 9 the
// 16-byte extra value or null; 2, 3, 7 and 10 are not used. Answers 1 to go on.
using EmpEnumCallback = ULONG_PTR (*)(void* context, ULONG_PTR unused2, ULONG_PTR unused3, const BYTE* md5,
                                      const BYTE* sha1, LPCWSTR kernelPath, ULONG_PTR unused7, ULONG_PTR kind,
                                      const BYTE* extra, ULONG_PTR unused10);
// "DsEmpEnum" (context, callback, 0): non-zero when the enumeration ran.
using DsEmpEnumFn = ULONG_PTR (*)(void* context, EmpEnumCallback callback, ULONG_PTR reserved);
// "DsEmpRule" (rule kind 1 or 2, MD5, SHA-1, kernel path, extra value or null, 0): non-zero when
// the file is to be acted on.
using DsEmpRuleFn = ULONG_PTR (*)(ULONG_PTR ruleKind, const BYTE* md5, const BYTE* sha1, LPCWSTR kernelPath,
                                  const BYTE* extra, ULONG_PTR reserved);

}  // namespace pellan3
