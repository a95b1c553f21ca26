// The skycomm2.dll stand-in's communication client ("CreateZorCommXClient"): it unpacks and
// records every model request, answers it from a verdict table in the machine root, and pushes
// the server configuration from a thread of its own, as the library does.
#include <zlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/MachineFiles.h"
#include "common/StandinRecord.h"
#include "pellan3/ModelQuery.h"
#include "skycomm2_control.h"
#include "vyx_request_reader.h"
#include "winsim/machine.h"
#include "winsim/sync.h"
#include "winsim/thread.h"
#include "winsim/utf.h"

namespace {

using pellan3::CommConfigBlock;
using pellan3::IZorCommXCallback;

// This caps both a settings file's size and the length a request may announce: 16,777,216 bytes.
constexpr std::size_t kMaxRequestText = 16 * 1024 * 1024;

// One record is shared by every client and by the exported readers, so each access to its fields
// holds the lock. It outlives the clients, which lets a test read it after Release.
struct CommRecord {
  std::mutex lock;
  std::vector<std::string> requests;
  // Empty until a Configure call is accepted; a later accepted block replaces it.
  std::optional<CommConfigBlock> config;
  std::u16string queryUrl;
  unsigned cancels = 0;
  unsigned live = 0;
};
standin::LazyRecord<CommRecord> g_comm;
CommRecord& Comm() { return g_comm.Get(); }

bool On(const char* key) { return winsim::MachineSettingInt("skycomm2", key, 1) != 0; }
std::optional<std::string> SettingFile(const char* key, const char* fallback) {
  const std::u16string path = winsim::Utf8ToUtf16(winsim::MachineSettingOr("skycomm2", key, fallback));
  return standin::ReadMachineFile(path.c_str(), kMaxRequestText);
}

// Each byte is widened before the shift, so a first byte of 0x80 or more does not overflow a
// signed int. Bytes 00 00 01 2C give 300. The caller must supply four bytes.
DWORD Big(const BYTE* at) {
  return (DWORD{at[0]} << 24) | (DWORD{at[1]} << 16) | (DWORD{at[2]} << 8) | DWORD{at[3]};
}

// The answer text: the file named by "vyxreply" when there is one; else "errno=0" and one
// sample line per well-formed requested sample whose digest the table "vyxverdicts" lists
// ("<md5> <level> <value> <first text> [<second text>]" a line).
std::string AnswerText(const std::string& request) {
  if (auto reply = SettingFile("vyxreply", "C:\\skycomm2_vyx_reply.txt")) return *reply;
  std::map<std::string, std::string> rows;
  if (auto table = SettingFile("vyxverdicts", "C:\\skycomm2_vyx.txt")) {
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream fields(line);
      std::string md5, level, value, first, second;
      if (!(fields >> md5 >> level >> value >> first) || md5[0] == '#') continue;
      fields >> second;
      // A repeated digest keeps its last row. The columns "3 7 abc" become "3=7=abc=", with the
      // final "=" kept when the second text is absent.
      rows[md5] = level + "=" + value + "=" + first + "=" + second;
    }
  }
  std::string answer = "errno=0\r\n";
  int index = 0;
  for (const auto& sample : skycomm2::ReadVyxRequest(request).samples) {
    const std::string& digest = sample[0];
    const auto row = rows.find(digest);
    if (row != rows.end()) answer += "sample_" + std::to_string(index) + "=" + digest + "=" + row->second + "\r\n";
    // Unlisted samples advance the index too, so the number is the position among the samples read
    // from the request: if only the third is listed, its line is "sample_2".
    ++index;
  }
  return answer;
}

class CommClient final : public pellan3::IZorCommXClient {
 public:
  CommClient() {
    std::lock_guard<std::mutex> guard(Comm().lock);
    ++Comm().live;
  }
  void Release() override {
    // The thread uses this object through callback_, so it must end before the delete. Calling
    // Release from inside OnConfig would therefore wait for itself forever.
    if (pusher_ != nullptr) {
      WaitForSingleObject(pusher_, INFINITE);
      CloseHandle(pusher_);
    }
    {
      std::lock_guard<std::mutex> guard(Comm().lock);
      --Comm().live;
    }
    delete this;
  }
  LONG Configure(const CommConfigBlock* block) override {
    if (block == nullptr || block->size != sizeof(CommConfigBlock) || !On("vyxconfigure")) return -1;
    std::lock_guard<std::mutex> guard(Comm().lock);
    Comm().config = *block;
    return 0;
  }
  LONG SetCallback(IZorCommXCallback* callback) override {
    callback_ = callback;
    // callback_ is stored before the thread starts, because Push reads it. A non-null pusher_
    // limits each client to one thread, however often a callback is set.
    if (callback != nullptr && pusher_ == nullptr && SettingFile("vyxserverconfig", "C:\\skycomm2_vyx_config.txt"))
      pusher_ = CreateThread(nullptr, 0, &CommClient::Push, this, 0, nullptr);
    return 0;
  }
  LONG SetOption(DWORD id, LPCWSTR text) override {
    // Only the query URL option is accepted. A null text is recorded as an empty URL.
    if (id != pellan3::kCommOptionQueryUrl || !On("vyxoption")) return -1;
    std::lock_guard<std::mutex> guard(Comm().lock);
    Comm().queryUrl = text != nullptr ? text : u"";
    return 0;
  }
  LONG Reserved4() override { return 0; }
  LONG Reserved5() override { return 0; }
  LONG Send(const BYTE* bytes, DWORD length) override {
    if (bytes == nullptr || length < 4 || !On("vyxsend")) return -1;
    const uLongf announced = Big(bytes);
    // uncompress takes the buffer size in this variable and overwrites it with the size produced,
    // so the announced value is kept apart for comparison.
    uLongf unpacked = announced;
    // The length comes from the caller, so it is checked before a buffer of that size is
    // allocated.
    if (unpacked > kMaxRequestText) return -1;
    // Data longer than announced makes uncompress fail for lack of room; shorter data succeeds but
    // leaves a smaller size, which the second test rejects.
    std::string text(unpacked, '\0');
    // The framing announces the exact unpacked length.
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &unpacked, bytes + 4, length - 4) != Z_OK ||
        unpacked != announced)
      return -1;
    text.resize(unpacked);
    {
      std::lock_guard<std::mutex> guard(Comm().lock);
      Comm().requests.push_back(text);
    }
    // Kept per client, so Receive answers this client's latest accepted request even when another
    // client has sent since. A failed Send leaves it unchanged.
    lastRequest_ = text;
    return 0;
  }
  LONG Reserved7() override { return 0; }
  LONG Receive(BYTE* buffer, DWORD* size) override {
    if (buffer == nullptr || size == nullptr || !On("vyxreceive")) return -1;
    // The answer is built here and not in Send, so changes to the reply or verdict files between
    // the two calls take effect.
    const std::string answer = AnswerText(lastRequest_);
    uLongf packed = compressBound(answer.size());
    // compressBound gives the worst-case packed size; the four extra bytes hold the length header.
    std::vector<Bytef> block(packed + 4);
    if (compress(block.data() + 4, &packed, reinterpret_cast<const Bytef*>(answer.data()), answer.size()) != Z_OK)
      return -1;
    const DWORD length = static_cast<DWORD>(answer.size());
    // The header is the unpacked length, in the order Big reads: the bare "errno=0" line with its
    // line end is 9 bytes, giving 00 00 00 09.
    block[0] = static_cast<Bytef>(length >> 24);
    block[1] = static_cast<Bytef>(length >> 16);
    block[2] = static_cast<Bytef>(length >> 8);
    block[3] = static_cast<Bytef>(length);
    // On entry *size is the buffer's capacity. If it is too small, the call fails with both buffer
    // and *size untouched.
    if (packed + 4 > *size) return -1;
    std::memcpy(buffer, block.data(), packed + 4);
    *size = static_cast<DWORD>(packed + 4);
    return 0;
  }
  // Only counts the call; it interrupts neither a Send nor the pushing thread.
  LONG Cancel() override {
    std::lock_guard<std::mutex> guard(Comm().lock);
    ++Comm().cancels;
    return 0;
  }

 private:
  // Private, so outside code cannot delete a client directly and has to go through Release, which
  // waits for the thread.
  ~CommClient() = default;
  // Hands the configuration text (setting "vyxserverconfig", a file) to the callback twice, as a
  // library that pushes again on a later refresh.
  static DWORD Push(LPVOID self) {
    auto* client = static_cast<CommClient*>(self);
    // The file is read again here, so if it has gone since SetCallback looked, the thread ends
    // without a push.
    const auto text = SettingFile("vyxserverconfig", "C:\\skycomm2_vyx_config.txt");
    if (!text) return 0;
    // This text lives only until Push returns, so a callback that needs it longer must copy it.
    // The length passed counts UTF-16 units without the terminator.
    const std::u16string wide = winsim::Utf8ToUtf16(*text);
    for (int round = 0; round < 2; ++round)
      client->callback_->OnConfig(pellan3::kServerConfigKind, static_cast<DWORD>(wide.size()), wide.c_str());
    return 0;
  }

  IZorCommXCallback* callback_ = nullptr;
  HANDLE pusher_ = nullptr;
  std::string lastRequest_;
};

}  // namespace

// Frees the record when the module detaches (called from its DllMain).
void Skycomm2FreeCommRecord() { g_comm.Free(); }

extern "C" {

pellan3::IZorCommXClient* CreateZorCommXClient() {
  if (!On("vyxcreate")) return nullptr;
  // The caller owns the client and ends it with Release.
  return new (std::nothrow) CommClient();
}

DWORD Skycomm2StandinVyxRequestCount() {
  std::lock_guard<std::mutex> guard(Comm().lock);
  return static_cast<DWORD>(Comm().requests.size());
}
// Returns the full length whatever was copied, so a null buffer can be used to ask for the size.
// No terminator is added: a 300-byte request with capacity 100 copies 100 bytes and returns 300.
DWORD Skycomm2StandinVyxRequest(DWORD index, char* buffer, DWORD capacity) {
  std::lock_guard<std::mutex> guard(Comm().lock);
  if (index >= Comm().requests.size()) return 0;
  const std::string& text = Comm().requests[index];
  if (buffer != nullptr) std::memcpy(buffer, text.data(), std::min<std::size_t>(capacity, text.size()));
  return static_cast<DWORD>(text.size());
}
BOOL Skycomm2StandinVyxConfig(CommConfigBlock* block) {
  std::lock_guard<std::mutex> guard(Comm().lock);
  if (block == nullptr || !Comm().config) return FALSE;
  *block = *Comm().config;
  return TRUE;
}
DWORD Skycomm2StandinVyxQueryUrl(char16_t* buffer, DWORD capacity) {
  std::lock_guard<std::mutex> guard(Comm().lock);
  const std::u16string& url = Comm().queryUrl;
  if (buffer == nullptr || capacity == 0) return 0;
  // One unit is reserved for the terminator, and the return value is the length copied, not the
  // full one: a 20-unit URL with capacity 8 returns 7.
  const std::size_t n = std::min<std::size_t>(url.size(), capacity - 1);
  std::memcpy(buffer, url.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}
DWORD Skycomm2StandinVyxCancels() {
  std::lock_guard<std::mutex> guard(Comm().lock);
  return Comm().cancels;
}
DWORD Skycomm2StandinVyxLiveClients() {
  std::lock_guard<std::mutex> guard(Comm().lock);
  // The constructor raises this count and Release lowers it after the client's thread has ended,
  // so zero also means no pushing thread is still running.
  return Comm().live;
}

}  // extern "C"
