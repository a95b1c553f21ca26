/*
 * Turns one raw enumeration buffer into a series of visit calls: the resume number is read first,
 * then each record is bounded by its own length before its fields and name are copied into a fresh
 * view.
 */
#include "scan/UsnRecords.h"

#include <cstdint>
#include <cstring>

#include "core/BoundedReader.h"

namespace pellan3 {
namespace {

constexpr std::uint64_t kHeaderSize = 60;  // the name begins here
constexpr std::uint64_t kReferenceAt = 8;
constexpr std::uint64_t kParentAt = 16;
constexpr std::uint64_t kUsnAt = 24;
constexpr std::uint64_t kAttributesAt = 52;
constexpr std::uint64_t kNameLengthAt = 56;

}  // namespace

bool WalkUsnAnswer(const void* answer, std::size_t size, ULONGLONG* nextStart,
                   const std::function<void(const UsnRecordView&)>& visit) {
  const BoundedReader whole(answer, size);
  std::uint64_t next = 0;
  if (!whole.U64(0, &next)) return false;
  *nextStart = next;
  std::uint64_t offset = sizeof(ULONGLONG);
  while (offset < whole.size()) {
    std::uint32_t length = 0;
    // The minimum of 60 keeps the fixed fields below, the last of which ends at byte 58, inside
    // the record, so their reads go unchecked. It also moves offset on in each round, so a zero
    // length cannot loop for ever.
    if (!whole.U32(offset, &length) || length < kHeaderSize || !whole.Fits(offset, length)) return false;
    const BoundedReader record(whole.At(offset, length), length);
    UsnRecordView view;
    std::uint64_t usn = 0;
    std::uint32_t attributes = 0;
    std::uint16_t nameBytes = 0;
    record.U64(kReferenceAt, &view.reference);
    record.U64(kParentAt, &view.parent);
    record.U64(kUsnAt, &usn);
    record.U32(kAttributesAt, &attributes);
    record.U16(kNameLengthAt, &nameBytes);
    if (nameBytes % 2 != 0 || !record.Fits(kHeaderSize, nameBytes)) return false;
    view.usn = static_cast<LONGLONG>(usn);
    view.attributes = attributes;
    view.name.resize(nameBytes / 2);
    std::memcpy(view.name.data(), record.At(kHeaderSize, nameBytes), nameBytes);
    visit(view);
    offset += length;
  }
  return true;
}

}  // namespace pellan3
