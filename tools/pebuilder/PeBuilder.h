// Builds small PE32 or PE32+ files in memory for tests and tools: DOS header (with a chosen header
// offset and, on request, the marker at offset 128), file and optional headers, sections, a
// resource directory, data after the sections and a certificate table appended at the end.
// A builder is a plain value with one owner; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pebuilder/PeFormat.h"

namespace pellan3::pe {

class PeBuilder {
 public:
  enum class Format { kPe32, kPe32Plus };

  explicit PeBuilder(Format format = Format::kPe32);

  // File offset of the "PE\0\0" signature (e_lfanew); default 0x80. Build throws
  // std::logic_error when it is below 64 or leaves no room for the marker that was asked for.
  PeBuilder& SetHeaderOffset(std::uint32_t offset);
  // Writes the marker value 0x82C8851F at offset 128 (needs a header offset of at least 132).
  PeBuilder& SetMarker(bool marker = true);
  PeBuilder& SetMachine(std::uint16_t machine);
  PeBuilder& SetCharacteristics(std::uint16_t characteristics);
  PeBuilder& SetSubsystem(std::uint16_t subsystem);
  // The value of the optional header's CheckSum field (default 0). See UpdatePeChecksum for the
  // real value of a finished image.
  PeBuilder& SetCheckSum(std::uint32_t checksum);

  // A section with these raw bytes (padded to the file alignment). Names are cut to 8 bytes.
  PeBuilder& AddSection(const std::string& name, Bytes data,
                        std::uint32_t characteristics = 0x60000020u);
  // A small discardable code section named "INIT", as native images have.
  PeBuilder& AddInitSection();

  // A resource; the builder lays out the directory in a ".rsrc" section after the others.
  // Adding the same type, name and language again replaces the data.
  PeBuilder& AddResource(const ResourceName& type, const ResourceName& name, std::uint16_t language,
                         Bytes data);

  // The optional header's ImageBase (default 0x10000000 for PE32, 0x180000000 for PE32+) and the
  // file header's TimeDateStamp (default 0).
  PeBuilder& SetImageBase(std::uint64_t base);
  PeBuilder& SetTimeDateStamp(std::uint32_t stamp);

  // A debug-directory entry of `type` (2 CodeView, 4 MISC) with this record. The builder lays
  // the directory and its records out in a ".debug" section after the others (before the
  // resources) and points data-directory entry 6 at it; each entry's AddressOfRawData and
  // PointerToRawData name its record.
  PeBuilder& AddDebugRecord(std::uint32_t type, Bytes record);
  // Records of the usual forms.
  static Bytes RsdsRecord(const std::uint8_t (&guid)[16], std::uint32_t age, const std::string& path);
  static Bytes Nb10Record(std::uint32_t signature, std::uint32_t age, const std::string& path);
  // IMAGE_DEBUG_MISC with DataType 1 (the image name), narrow or UTF-16 (`unicode`).
  static Bytes MiscRecord(const std::u16string& name, bool unicode);

  // Bytes placed after the last section, before the certificate table.
  PeBuilder& SetTrailingData(Bytes data);

  // A WIN_CERTIFICATE entry: the length field counts the 8-byte header and `content`.
  PeBuilder& AddCertificate(std::uint16_t revision, std::uint16_t type, const Bytes& content);
  // An entry taken as given (its length field is not checked, so a test can make it lie).
  PeBuilder& AddRawCertificate(Bytes entry);

  // The file. Entries of the certificate table are padded with zeros to 8 bytes; the table
  // starts on an 8-byte boundary at the end of the file and data-directory entry 4 points at it.
  Bytes Build() const;
  // The same image laid out as loaded: SizeOfImage bytes, the headers at 0 and each section's raw
  // data at its RVA (the rest zero).
  Bytes BuildLoaded() const;

 private:
  struct Section {
    std::string name;
    Bytes data;
    std::uint32_t characteristics;
  };
  using Languages = std::map<std::uint16_t, Bytes>;
  using Names = std::map<ResourceName, Languages>;

  Bytes BuildResourceSection(std::uint32_t rva) const;

  Format format_;
  std::uint32_t headerOffset_ = 0x80;
  bool marker_ = false;
  std::uint16_t machine_;
  std::uint16_t characteristics_;
  std::uint16_t subsystem_ = kSubsystemGui;
  std::uint32_t checksum_ = 0;
  std::vector<Section> sections_;
  std::map<ResourceName, Names> resources_;
  Bytes trailing_;
  std::uint64_t imageBase_ = 0;  // 0: the format's default
  std::uint32_t timeDateStamp_ = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> debug_;
  std::vector<Bytes> certificates_;
};

}  // namespace pellan3::pe
