// Registry values: reading, writing, deleting and enumerating them, and RegGetValueW's filters.
#include <algorithm>
#include <cstring>

#include "registry_ops.h"
#include "winsim/environment.h"

namespace winsim::internal::reg {
namespace {

constexpr std::size_t kMaxValueNameLength = 16383;

// A null name and an empty one both mean the default value. The view borrows the caller's string.
std::u16string_view NameOf(LPCWSTR name) { return name != nullptr ? std::u16string_view(name) : u""; }

// Builds the unit from bytes, low byte first, so the data needs no alignment: 41 00 gives 0x0041.
// The caller must make sure both bytes exist.
char16_t UnitAt(const std::vector<BYTE>& data, std::size_t unit) {
  return static_cast<char16_t>(data[unit * 2] | (data[unit * 2 + 1] << 8));
}

void AppendUnit(std::vector<BYTE>& data, char16_t unit) {
  data.push_back(static_cast<BYTE>(unit & 0xFF));
  data.push_back(static_cast<BYTE>(unit >> 8));
}

// The value of an open handle, looked at under the registry lock.
LSTATUS WithValues(HKEY hKey, REGSAM needed, bool change,
                   const std::function<LSTATUS(Key&, bool& changed)>& work) {
  // The handle is looked up before the transaction, but its key is resolved inside it, against the
  // tree just refreshed. A Key pointer must not be kept once `work` returns, as a later reload
  // replaces the tree.
  HandleRef ref;
  if (LSTATUS rc = LookupKeyHandle(hKey, &ref)) return rc;
  auto run = [&](const Session& session, bool& changed) -> LSTATUS {
    LSTATUS status;
    Key* key = ResolveHandle(session, ref, &status);
    if (key == nullptr) return status;
    if (!HasAccess(ref, needed)) return ERROR_ACCESS_DENIED;
    return work(*key, changed);
  };
  // `change` selects the exclusive transaction that can save. Work run with it false must not
  // modify the key, because its changed flag is dropped.
  if (change) return Write([&](Session& session, bool& changed) { return run(session, changed); });
  return Read([&](const Session& session) {
    bool unused = false;
    return run(session, unused);
  });
}

// The RRF_RT_* bit of a value type; types without a bit of their own pass only RRF_RT_ANY.
DWORD FilterBit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return RRF_RT_ANY;
  }
}

// RegGetValueW's checks of a value against the filter; ERROR_SUCCESS when it passes.
LSTATUS CheckFilter(DWORD flags, DWORD type, std::size_t size) {
  // Drops flags such as RRF_NOEXPAND, so the equality tests below compare type bits only.
  const DWORD filter = flags & RRF_RT_ANY;
  // All bits must match, not just one: a type without its own bit maps to RRF_RT_ANY, and a
  // narrower filter that overlaps it must still fail.
  if ((filter & FilterBit(type)) != FilterBit(type)) return ERROR_UNSUPPORTED_TYPE;
  if (type == REG_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
  // Binary data may stand in for a number only at the number's exact size: under RRF_RT_DWORD 4
  // bytes pass and 3 are a mismatch. A wider filter skips this check.
  if (type == REG_BINARY && filter == RRF_RT_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_BINARY && filter == RRF_RT_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
  return ERROR_SUCCESS;
}

LSTATUS GetValue(HKEY hKey, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type,
                 void* data, DWORD* size) {
  if ((flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
  // Asking for REG_EXPAND_SZ by name only makes sense without expansion (which yields REG_SZ).
  if ((flags & RRF_RT_REG_EXPAND_SZ) != 0 && (flags & RRF_NOEXPAND) == 0 && (flags & RRF_RT_ANY) != RRF_RT_ANY)
    return ERROR_INVALID_PARAMETER;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY key = hKey;
  if (subKey != nullptr && subKey[0] != 0) {
    REGSAM view = 0;
    if (flags & RRF_SUBKEY_WOW6464KEY) view |= KEY_WOW64_64KEY;
    if (flags & RRF_SUBKEY_WOW6432KEY) view |= KEY_WOW64_32KEY;
    if (LSTATUS rc = OpenKey(hKey, subKey, KEY_QUERY_VALUE | view, &key)) return rc;
  }
  DWORD valueType = 0;
  std::vector<BYTE> bytes;
  LSTATUS rc = QueryValue(key, valueName, &valueType, &bytes);
  // Closes only a handle opened here, and does so before the result is tested, so a missing value
  // does not leak it.
  if (key != hKey) CloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  if (valueType == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    ExpandString(valueType, &bytes);
    valueType = REG_SZ;
  }
  // Filtering follows expansion: an expanded REG_EXPAND_SZ value passes as REG_SZ, while with
  // RRF_NOEXPAND it needs its own bit.
  if (LSTATUS filtered = CheckFilter(flags, valueType, bytes.size())) return filtered;
  TerminateString(valueType, &bytes);
  if (type != nullptr) *type = valueType;
  return CopyOut(bytes, data, size);
}

}  // namespace

LSTATUS QueryValue(HKEY key, LPCWSTR name, DWORD* type, std::vector<BYTE>* data) {
  // The value is copied out while the lock is held, since the tree may be reloaded afterwards. On
  // failure the outputs stay untouched.
  return WithValues(key, KEY_QUERY_VALUE, false, [&](Key& k, bool&) -> LSTATUS {
    const Value* v = k.FindValue(NameOf(name));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    *type = v->type;
    *data = v->data;
    return ERROR_SUCCESS;
  });
}

LSTATUS SetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  // Null data is accepted with size 0 and stores an empty value.
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  const std::u16string_view valueName = NameOf(name);
  if (valueName.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  return WithValues(key, KEY_SET_VALUE, true, [&](Key& k, bool& changed) -> LSTATUS {
    std::vector<BYTE> bytes(data, data + size);
    // Overwriting keeps the value's position and original spelling; a new value goes to the end,
    // so existing enumeration indexes do not move.
    if (Value* v = k.FindValue(valueName)) {
      v->type = type;
      v->data = std::move(bytes);
    } else {
      k.values.push_back(Value{std::u16string(valueName), type, std::move(bytes)});
    }
    k.lastWrite = NowFileTime();
    // Tells Write to save the file; without it the edit would not reach other processes.
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteValue(HKEY key, LPCWSTR name) {
  return WithValues(key, KEY_SET_VALUE, true, [&](Key& k, bool& changed) -> LSTATUS {
    const Value* v = k.FindValue(NameOf(name));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    // The values are contiguous, so the pointer difference is the index. Later values move down
    // one: after index 0 is deleted, the former index 1 is the new 0.
    k.values.erase(k.values.begin() + (v - k.values.data()));
    k.lastWrite = NowFileTime();
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS EnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  return WithValues(key, KEY_QUERY_VALUE, false, [&](Key& k, bool&) -> LSTATUS {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[index];
    // On input *nameSize counts units including the terminator, on output it leaves the terminator
    // out: a three-letter name needs 4 and reports 3. When the name does not fit, *nameSize is not
    // changed.
    if (v.name.size() + 1 > *nameSize) return ERROR_MORE_DATA;
    std::copy(v.name.begin(), v.name.end(), name);
    name[v.name.size()] = 0;
    *nameSize = static_cast<DWORD>(v.name.size());
    if (type != nullptr) *type = v.type;
    // Gives the stored bytes without adding a terminator. Name and type are already filled in
    // here, even if the data turns out not to fit.
    return dataSize != nullptr ? CopyOut(v.data, data, dataSize) : LSTATUS{ERROR_SUCCESS};
  });
}

void TerminateString(DWORD type, std::vector<BYTE>* data) {
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return;
  // Completes a half unit, since the checks below read whole byte pairs.
  if (data->size() % 2 != 0) data->push_back(0);
  std::size_t units = data->size() / 2;
  if (units == 0 || UnitAt(*data, units - 1) != 0) {
    AppendUnit(*data, 0);
    ++units;
  }
  // The last unit is zero by now, so only the one before it is checked. Empty data grows to 4
  // bytes; the units a, 0, b grow from 6 bytes to 10.
  if (type == REG_MULTI_SZ && (units < 2 || UnitAt(*data, units - 2) != 0)) AppendUnit(*data, 0);
}

void ExpandString(DWORD type, std::vector<BYTE>* data) {
  if (type != REG_EXPAND_SZ) return;
  TerminateString(type, data);
  std::u16string text;
  for (std::size_t i = 0; i < data->size() / 2; ++i) {
    const char16_t c = UnitAt(*data, i);
    // Text ends at the first zero unit; whatever was stored after it is dropped on expansion.
    if (c == 0) break;
    text += c;
  }
  std::u16string expanded(text.size() + 1, u'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                                   static_cast<DWORD>(expanded.size()));
    if (needed == 0) return;  // keep the text as stored
    // The returned count includes the terminator, which the resize drops and the end of the
    // function adds back. A count above the buffer size is the room needed, so the next attempt
    // uses it; the environment may change between attempts.
    if (needed <= expanded.size()) {
      expanded.resize(needed - 1);
      break;
    }
    expanded.assign(needed, u'\0');
  }
  data->clear();
  for (char16_t c : expanded) AppendUnit(*data, c);
  AppendUnit(*data, 0);
}

LSTATUS CopyOut(const std::vector<BYTE>& bytes, void* data, DWORD* size) {
  if (size == nullptr) return data != nullptr ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  // *size is read only when there is a buffer, so a size query may pass it uninitialised.
  if (data != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  // Empty data is skipped because its vector may have a null pointer, which memcpy must not be
  // given.
  if (data != nullptr && needed != 0) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace winsim::internal::reg

using namespace winsim::internal;

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                         DWORD* size) {
  REGISTRY_FAULT("RegQueryValueExW");
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD valueType = 0;
  std::vector<BYTE> bytes;
  // Returns the bytes as stored, with no expansion or added terminator, unlike RegGetValueW.
  if (LSTATUS rc = reg::QueryValue(hKey, valueName, &valueType, &bytes)) return rc;
  if (type != nullptr) *type = valueType;
  return reg::CopyOut(bytes, data, size);
}

LSTATUS RegGetValueW(HKEY hKey, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type,
                     void* data, DWORD* size) {
  REGISTRY_FAULT("RegGetValueW");
  // Remembered before the read, because CopyOut replaces *size with the needed size. For a 4-byte
  // buffer and a 10-byte value *size becomes 10, yet only 4 bytes may be zeroed.
  const DWORD capacity = size != nullptr ? *size : 0;
  const LSTATUS rc = reg::GetValue(hKey, subKey, valueName, flags, type, data, size);
  if (rc != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) != 0 && data != nullptr)
    std::memset(data, 0, capacity);
  return rc;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD size) {
  REGISTRY_FAULT("RegSetValueExW");
  // String data is stored exactly as given, even without a terminator; RegGetValueW adds one when
  // reading.
  return reg::SetValue(hKey, valueName, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName) {
  REGISTRY_FAULT("RegDeleteValueW");
  return reg::DeleteValue(hKey, valueName);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* /*reserved*/,
                      DWORD* type, BYTE* data, DWORD* dataSize) {
  REGISTRY_FAULT("RegEnumValueW");
  return reg::EnumValue(hKey, index, name, nameSize, type, data, dataSize);
}
