// pe-build: writes a small PE file made by the PE builder, as input for the signer and as seeds.
//   pe-build [--pe32plus] [--native] [--marker] [--init] [--rcdata-slot] [--authenticode] [--debug]
//            <output>
// --marker moves the PE header to offset 0x118 and writes the marker at offset 128;
// --rcdata-slot adds the 128-byte RT_RCDATA resource 721 that the resource record signs;
// --authenticode adds a certificate-table entry of type 2;
// --debug adds a debug directory with an RSDS, an NB10 and a MISC record.
#include <cstdio>
#include <fstream>
#include <string>

#include "pebuilder/PeBuilder.h"
#include "pebuilder/PeLayout.h"

int main(int argc, char** argv) {
  using pellan3::pe::Bytes;
  using pellan3::pe::PeBuilder;
  using pellan3::pe::ResourceName;
  bool plus = false, native = false, marker = false, init = false, slot = false, authenticode = false;
  bool debug = false;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pe32plus") {
      plus = true;
    } else if (arg == "--native") {
      native = true;
    } else if (arg == "--marker") {
      marker = true;
    } else if (arg == "--init") {
      init = true;
    } else if (arg == "--rcdata-slot") {
      slot = true;
    } else if (arg == "--authenticode") {
      authenticode = true;
    } else if (arg == "--debug") {
      debug = true;
    } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
      output = arg;
    } else {
      output.clear();
      break;
    }
  }
  if (output.empty()) {
    std::fprintf(stderr,
                 "usage: pe-build [--pe32plus] [--native] [--marker] [--init] [--rcdata-slot] "
                 "[--authenticode] [--debug] <output>\n");
    return 2;
  }

  PeBuilder b(plus ? PeBuilder::Format::kPe32Plus : PeBuilder::Format::kPe32);
  Bytes code(0x240);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + 3);
  b.AddSection(".text", code).AddSection(".data", Bytes(0x40, 0x11), 0xC0000040u);
  if (native) b.SetSubsystem(pellan3::pe::kSubsystemNative);
  if (marker) b.SetHeaderOffset(0x118).SetMarker();
  if (init) b.AddInitSection();
  if (slot) {
    b.AddResource(ResourceName::Id(pellan3::pe::kResourceTypeRcData), ResourceName::Id(721), 1033,
                  Bytes(128, 0));
  }
  if (authenticode) {
    b.AddCertificate(pellan3::pe::kCertificateRevision2, pellan3::pe::kCertificateTypePkcs,
                     Bytes(40, 0x30));
  }
  if (debug) {
    const std::uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    b.AddDebugRecord(2, PeBuilder::RsdsRecord(guid, 1, "seed.pdb"));
    b.AddDebugRecord(2, PeBuilder::Nb10Record(0x12345678, 1, "seed10.pdb"));
    b.AddDebugRecord(4, PeBuilder::MiscRecord(u"seed.dbg", true));
  }
  Bytes image = b.Build();
  pellan3::pe::UpdatePeChecksum(image);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "pe-build: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
