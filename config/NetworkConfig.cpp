// The configuration object's look outside the settings file: the INI file "netconf.dat", the two
// once-in-a-while decisions kept in the registry (network check due, new device to report), the
// server and domain look-ups with a bounded wait, the trusted address lists and the message that
// hands them to the self-protection driver.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "config/BiosFacts.h"
#include "config/BlackWhiteRuleTypes.h"
#include "config/BuiltInServerHosts.h"
#include "config/HostLookup.h"
#include "config/ServerUrls.h"
#include "config/SmartReader.h"
#include "config/UrlHost.h"
#include "core/BaseServices.h"
#include "core/HexText.h"
#include "core/SelfModule.h"
#include "core/WideText.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/profile.h"
#include "winsim/registry.h"
#include "winsim/selfprotect.h"
#include "winsim/strings.h"
#include "winsim/time.h"
#include "winsim/utf.h"
#include "winsim/winsock.h"

namespace pellan3 {
namespace {

constexpr char16_t kNetConfSection[] = u"MAIN";
constexpr char16_t kNetCheckValue[] = u"netCheck";
constexpr char16_t kNetCheckStampValue[] = u"uatt";
constexpr char16_t kDevtValue[] = u"devt";
constexpr DWORD kDevtNotJudgeable = 10;
constexpr DWORD kDevtReportsDone = 2;
constexpr DWORD kStampMaxBytes = 520;
constexpr LONGLONG kFileTimeUnitsPerDay = 10'000'000LL * 60 * 60 * 24;
constexpr char16_t kStampFormat[] = u"%d-%d-%d %02d:%02d:%02d";
constexpr std::size_t kSelfProtectionAddressSlots = 20;
// 255.255.255.255 in network byte order.
constexpr ULONG kHostMask = 0xFFFFFFFFu;

// A REG_DWORD value of the scan key; false when it is missing or cannot be read as 4 bytes.
bool ReadScanDword(const char16_t* name, DWORD* value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  DWORD type = 0;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, &type, &data, &size) != ERROR_SUCCESS ||
      size != sizeof(data))
    return false;
  *value = data;
  return true;
}

void WriteScanDword(const char16_t* name, DWORD value) {
  SHSetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, name, REG_DWORD, &value, sizeof(value));
}

bool NetCheckEnabled() {
  DWORD enabled = 0;
  return ReadScanDword(kNetCheckValue, &enabled) && enabled != 0;
}

// The last network-check time stamp text; empty when missing or unreadable.
std::u16string ReadNetCheckStamp() {
  char16_t buffer[kStampMaxBytes / sizeof(char16_t) + 1] = {};
  DWORD size = kStampMaxBytes;
  DWORD type = 0;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, kNetCheckStampValue, &type, buffer, &size) != ERROR_SUCCESS)
    return {};
  std::u16string_view text(buffer, std::min<DWORD>(size, kStampMaxBytes) / sizeof(char16_t));
  return std::u16string(text.substr(0, text.find(u'\0')));
}

// Stores the local time `now` as the stamp, written without a terminating zero.
void WriteNetCheckStamp(const SYSTEMTIME& now) {
  std::u16string text = winsim::FormatW(kStampFormat, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                        now.wSecond);
  SHSetValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, kNetCheckStampValue, REG_SZ, text.data(),
              static_cast<DWORD>(text.size() * sizeof(char16_t)));
}

// Reads one decimal field the way the C runtime's "%d" (width 0: unlimited) does: white space
// skipped, an optional sign, then at least one digit, all within `width` characters.
bool ScanInt(std::u16string_view text, std::size_t* at, std::size_t width, long long* value) {
  std::size_t i = *at;
  while (i < text.size() && IsWideSpace(text[i])) ++i;
  std::size_t limit = width == 0 ? text.size() : std::min(text.size(), i + width);
  bool negative = false;
  if (i < limit && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  std::size_t digitsFrom = i;
  long long number = 0;
  while (i < limit && text[i] >= u'0' && text[i] <= u'9') {
    number = std::min<long long>(number * 10 + (text[i] - u'0'), 1LL << 40);
    ++i;
  }
  if (i == digitsFrom) return false;
  *value = negative ? -number : number;
  *at = i;
  return true;
}

// The stamp written by WriteNetCheckStamp, read back field by field as "%d-%d-%d %02d:%02d:%02d"
// reads it. False unless all six fields are read, the date fields are positive and the time fields
// not negative (and each fits a calendar field).
bool ParseNetCheckStamp(std::u16string_view text, SYSTEMTIME* stamp) {
  constexpr char16_t kSeparators[] = {u'-', u'-', u' ', u':', u':'};
  long long fields[6] = {};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      char16_t separator = kSeparators[i - 1];
      if (separator == u' ') {
        while (at < text.size() && IsWideSpace(text[at])) ++at;
      } else {
        if (at >= text.size() || text[at] != separator) return false;
        ++at;
      }
    }
    if (!ScanInt(text, &at, i < 3 ? 0 : 2, &fields[i])) return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (i < 3 ? fields[i] < 1 : fields[i] < 0) return false;
    if (fields[i] > 0xFFFF) return false;
  }
  *stamp = SYSTEMTIME{};
  stamp->wYear = static_cast<WORD>(fields[0]);
  stamp->wMonth = static_cast<WORD>(fields[1]);
  stamp->wDay = static_cast<WORD>(fields[2]);
  stamp->wHour = static_cast<WORD>(fields[3]);
  stamp->wMinute = static_cast<WORD>(fields[4]);
  stamp->wSecond = static_cast<WORD>(fields[5]);
  return true;
}

LONGLONG FileTimeValue(const FILETIME& time) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Whole days from `then` to `now` (both local calendar times), truncated toward zero; false when
// either cannot be converted.
bool DaysBetween(const SYSTEMTIME& then, const SYSTEMTIME& now, LONGLONG* days) {
  FILETIME thenTime{};
  FILETIME nowTime{};
  if (!SystemTimeToFileTime(&then, &thenTime) || !SystemTimeToFileTime(&now, &nowTime)) return false;
  *days = (FileTimeValue(nowTime) - FileTimeValue(thenTime)) / kFileTimeUnitsPerDay;
  return true;
}

// A text value of "netconf.dat" (at most 1023 characters); empty when missing.
std::u16string ReadNetConfText(const std::u16string& path, const char16_t* key) {
  char16_t buffer[1024] = {};
  DWORD length = GetPrivateProfileStringW(kNetConfSection, key, u"", buffer, 1024, path.c_str());
  return std::u16string(buffer, std::min<DWORD>(length, 1023));
}

// The 8-bit copy of a wide text, freed when the holder goes; null when it does not convert.
class AnsiCopy {
 public:
  explicit AnsiCopy(const std::u16string& text) : text_(WideToAnsiDup(text.c_str())) {}
  ~AnsiCopy() { std::free(text_); }
  AnsiCopy(const AnsiCopy&) = delete;
  AnsiCopy& operator=(const AnsiCopy&) = delete;
  const char* get() const { return text_; }

 private:
  char* text_;
};

std::u16string DottedText(ULONG address) {
  in_addr value{};
  value.s_addr = address;
  return winsim::Utf8ToUtf16(inet_ntoa(value));
}

}  // namespace

int CBlackWhiteRuleTypes::LoadNetConf() {
  std::u16string path = SelfModuleRelativePath(u"..\\netconf.dat");
  if (path.empty()) {  // no file to read: every value keeps its default
    Umxr = 300;
    return 1;
  }
  uatd = static_cast<int>(GetPrivateProfileIntW(kNetConfSection, u"uatd", 0, path.c_str()));
  Urat = static_cast<int>(GetPrivateProfileIntW(kNetConfSection, u"Urat", 0, path.c_str()));
  Umxr = static_cast<int>(GetPrivateProfileIntW(kNetConfSection, u"Umxr", 300, path.c_str()));
  uatTypes.push_back(ReadNetConfText(path, u"Uattyps1"));
  uatTypes.push_back(ReadNetConfText(path, u"Uattyps2"));
  catTypes.push_back(ReadNetConfText(path, u"cattype"));
  euatflg = _wtoi(ReadNetConfText(path, u"euatflg").c_str());
  ecatflg = _wtoi(ReadNetConfText(path, u"ecatflg").c_str());
  SplitListEntries(&uatTypes, u',');
  SplitListEntries(&catTypes, u',');
  return 1;
}

void CBlackWhiteRuleTypes::LoadQupipsAddresses() {
  qupipsAddresses.clear();
  for (const std::u16string& text : qupipsTexts) {
    AnsiCopy ansi(text);
    if (ansi.get() != nullptr) qupipsAddresses.insert(inet_addr(ansi.get()));
  }
}

int CBlackWhiteRuleTypes::UpdateNetCheck() {
  if (uatd < 1 || Umxr < 1) return 0;
  if (!NetCheckEnabled()) return 0;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  int due = 0;
  std::u16string stamp = ReadNetCheckStamp();
  SYSTEMTIME then{};
  LONGLONG days = 0;
  if (stamp.empty()) {
    due = 1;
  } else if (ParseNetCheckStamp(stamp, &then) && DaysBetween(then, now, &days) && days >= 0) {
    if (days < uatd) return 0;  // within the interval: the stamp stays
    due = 1;
  }
  // A stamp in the future or one that does not read leaves due at 0; it is replaced below, so
  // the next interval starts now.
  if (Urat >= 0) {
    if (Urat == 0) {
      due = 0;
    } else if (due != 0) {
      std::minstd_rand random(GetTickCount());
      if (static_cast<int>(random() % 100) >= Urat) due = 0;
    }
  }
  WriteNetCheckStamp(now);
  return due;
}

DWORD CBlackWhiteRuleTypes::UpdateDevt() {
  if (enabledevt == 0 || devtLimit < 1) return 0;
  if (!NetCheckEnabled()) return 0;
  DWORD devt = 0;
  if (ReadScanDword(kDevtValue, &devt) && devt >= kDevtReportsDone) return 0;
  std::u16string bios = ReadBiosRegistry();
  if (bios.empty()) {
    WriteScanDword(kDevtValue, kDevtNotJudgeable);
    return 0;
  }
  bool matches = std::any_of(biosMatchStrings.begin(), biosMatchStrings.end(), [&](const std::u16string& part) {
    return winsim::FindNoCase(bios, part) != std::u16string_view::npos;
  });
  if (!matches) return 0;
  if (pendingDeviceHours == 0) {
    SmartReadState state{};
    if (!ReadDiskPowerOnHours(&state)) {
      WriteScanDword(kDevtValue, kDevtNotJudgeable);
      return 0;
    }
    if (state.hours == 0 || static_cast<int>(state.hours) > devtLimit) return 0;
    pendingDeviceHours = state.hours;
    ComputeDevtFingerprint();
  }
  return pendingDeviceHours;
}

void CBlackWhiteRuleTypes::ComputeDevtFingerprint() {
  if (pendingDeviceHours == 0) return;
  std::u16string bios = ReadBiosRegistry();
  BYTE digest[16] = {};
  if (!BaseDigestMd5(bios.data(), static_cast<DWORD>(bios.size() * sizeof(char16_t)), digest)) return;
  char16_t hex[2 * sizeof(digest) + 1] = {};
  BytesToHexW(hex, digest, sizeof(digest));
  if (!bios.empty()) deviceFingerprint = hex;
}

void CBlackWhiteRuleTypes::CommitDevtIncrement() {
  if (pendingDeviceHours == 0) return;
  pendingDeviceHours = 0;
  DWORD devt = 0;
  if (!ReadScanDword(kDevtValue, &devt)) devt = 0;
  WriteScanDword(kDevtValue, devt + 1);
}

DWORD CBlackWhiteRuleTypes::GetDevtAndFingerprint(std::u16string* fingerprint) const {
  if (fingerprint != nullptr) *fingerprint = deviceFingerprint;
  return pendingDeviceHours;
}

int CBlackWhiteRuleTypes::IsAddressListed(ULONG address, ULONG mask) const {
  if (mask == 0) return 0;
  const ULONG halfSpace = htonl(0x80000000u);  // 128.0.0.0
  // The two half-space routes (0/1 and 128/1) are never listed: they redirect everything.
  if (mask == halfSpace && (address == 0 || address == halfSpace)) return 0;
  auto listed = [&](const std::set<ULONG>& set) {
    return std::any_of(set.begin(), set.end(), [&](ULONG entry) { return (address & mask) == (entry & mask); });
  };
  return listed(resolvedServerAddresses) || listed(qupipsAddresses) ? 1 : 0;
}

int CBlackWhiteRuleTypes::IsIpListed(const char16_t* address) const {
  if (address == nullptr) return 0;
  AnsiCopy ansi(address);
  if (ansi.get() == nullptr) return 0;
  return IsAddressListed(inet_addr(ansi.get()), kHostMask);
}

int CBlackWhiteRuleTypes::CheckServerHostResolution() {
  resolvedServerAddresses.clear();
  if (serverHostNames.empty()) {
    CServerUrls& urls = CServerUrls::Instance();
    if (urls.GetFlag() != 0) {
      std::u16string url;
      urls.GetUrl(&url, kUrlConf1);
      std::u16string host = ExtractUrlHost(url);
      if (!host.empty()) serverHostNames.assign(2, host);
    } else {
      serverHostNames.assign(std::begin(kBuiltInServerHosts), std::end(kBuiltInServerHosts));
    }
  }
  for (const std::u16string& host : serverHostNames) {
    AnsiCopy ansi(host);
    if (ansi.get() == nullptr) continue;
    if (!ResolveHostWithTimeout(ansi.get(), &resolvedServerAddresses)) break;
  }
  return static_cast<int>(resolvedServerAddresses.size());
}

void CBlackWhiteRuleTypes::QuerySelfProtectionDevice() const {
  HANDLE device = CreateFileW(winsim::kSelfProtectionDeviceName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return;
  ULONG block[kSelfProtectionAddressSlots] = {};
  std::size_t used = 0;
  for (const std::set<ULONG>* set : {&resolvedServerAddresses, &qupipsAddresses})
    for (ULONG address : *set)
      if (used < kSelfProtectionAddressSlots) block[used++] = address;
  DWORD returned = 0;
  DeviceIoControl(device, winsim::kSelfProtectionTrustedAddresses, block, sizeof(block), nullptr, 0, &returned,
                  nullptr);
  CloseHandle(device);
}

int CBlackWhiteRuleTypes::ResolveHostListToText(std::vector<std::u16string>* names,
                                                std::vector<std::u16string>* addresses) {
  if (cdomainNames.empty() || names == nullptr || addresses == nullptr) return 0;
  for (const std::u16string& domain : cdomainNames) {
    AnsiCopy ansi(domain);
    if (ansi.get() == nullptr) continue;
    std::set<ULONG> found;
    ResolveHostWithTimeout(ansi.get(), &found);
    if (found.empty()) found.insert(0);  // listed as "0.0.0.0"
    std::u16string joined;
    for (ULONG address : found) {
      if (!joined.empty()) joined.push_back(u',');
      joined += DottedText(address);
    }
    names->push_back(domain);
    addresses->push_back(std::move(joined));
  }
  return static_cast<int>(addresses->size());
}

}  // namespace pellan3
