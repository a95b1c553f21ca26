// Signer names of embedded Authenticode signatures: real signed files from Debian (fetched at
// build time), and small signatures made here for the failure paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/SignerName.h"
#include "core/BoundedReader.h"

namespace pellan3::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened yields an empty vector, which the caller takes as the sign to skip.
Bytes ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entries of a PE file's certificate table, each with its 8-byte header.
std::vector<Bytes> CertificateEntries(const Bytes& image) {
  // Walks from the DOS header to the optional header, then to the certificate table and along its
  // entries. A header that cannot be read gives an empty list; a bad entry ends the walk but keeps
  // those already collected.
  std::vector<Bytes> entries;
  const BoundedReader in(image.data(), image.size());
  std::uint32_t lfanew = 0, offset = 0, size = 0;
  std::uint16_t magic = 0;
  // The field at 0x3C holds the offset of the PE signature. Its 4 bytes and the 20-byte file
  // header put the optional header's magic 24 bytes further on.
  if (!in.U32(0x3C, &lfanew) || !in.U16(lfanew + 24, &magic)) return entries;
  // The data directories start 112 bytes into a PE32+ optional header (magic 0x20B) and 96 into a
  // PE32 one. The certificate table is directory 4, at 8 bytes each: with lfanew 0x80 and PE32+,
  // 128 + 24 + 112 + 32 = 296. Unlike the other directories it holds a file offset, not a virtual
  // address, so it indexes the image directly.
  const std::uint64_t directory = lfanew + 24 + (magic == 0x20B ? 112 : 96) + 4 * 8;
  if (!in.U32(directory, &offset) || !in.U32(directory + 4, &size) || !in.Fits(offset, size)) return entries;
  for (std::uint64_t at = offset; at + 8 <= std::uint64_t{offset} + size;) {
    std::uint32_t length = 0;
    // A length under 8 could not cover its own header, and a length of 0 would keep the loop on
    // the same entry for ever.
    if (!in.U32(at, &length) || length < 8 || !in.Fits(at, length)) break;
    entries.emplace_back(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + length));
    // Entries start on 8-byte boundaries while the length field excludes the padding, so a length
    // of 1501 advances by 1504.
    at += (length + 7) / 8 * 8;
  }
  return entries;
}

// The buffer starts uninitialised and the returned string runs to the first terminator, so this
// relies on GetSignerNameFromBlob ending the name on failure too.
std::u16string NameOf(const Bytes& entry, HRESULT* hr) {
  char16_t name[kSignerNameCapacity];
  *hr = GetSignerNameFromBlob(entry.data(), static_cast<DWORD>(entry.size()), name);
  return name;
}

TEST(SignerNameTest, RealSignedFilesFromDebian) {
  const std::string root = PELLAN3_SIGNED_SAMPLES;
  struct Case {
    const char* file;
    std::vector<std::u16string> names;  // one per certificate entry
  };
  const Case cases[] = {
      {"/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed", {u"Debian Secure Boot Signer 2022 - grub2"}},
      {"/usr/lib/shim/shimx64.efi.signed",
       {u"Microsoft Windows UEFI Driver Publisher", u"Microsoft UEFI CA 2023 signer"}},
  };
  for (const Case& c : cases) {
    const Bytes image = ReadHostFile(root + c.file);
    // The skip leaves the whole test, so files later in the table are not looked at either.
    if (image.empty())
      GTEST_SKIP() << "the signed Debian packages (grub-efi-amd64-signed, shim-signed) could not be fetched into "
                   << root << " (see scripts/fetch-signed-samples.sh)";
    const std::vector<Bytes> entries = CertificateEntries(image);
    // Further entries are tolerated, but fewer would make the indexing below run past the end.
    ASSERT_GE(entries.size(), c.names.size()) << c.file;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      HRESULT hr = E_FAIL;
      EXPECT_EQ(NameOf(entries[i], &hr), c.names[i]) << c.file << " entry " << i;
      EXPECT_EQ(hr, S_OK);
    }
  }
}

// A WIN_CERTIFICATE of type 2 around a PKCS#7 signature by a throw-away certificate whose subject
// has the given fields; `withCertificates` false leaves the signer's certificate out.
Bytes MakeEntry(const std::vector<std::pair<const char*, std::string>>& subject, bool withCertificates = true) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : subject)
    // A plain string type, not an MBSTRING one, so the size limits of the field table do not apply.
    X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                               0);
  // Issuer equals subject, so the certificate is self-signed. A PKCS#7 signer is identified by
  // issuer and serial number, which is why both are set before signing.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  static const char kContent[] = "content";
  BIO* data = BIO_new_mem_buf(kContent, sizeof kContent - 1);
  // With PKCS7_NOCERTS the signer is still named by issuer and serial, but the certificate holding
  // the subject is absent. The blob therefore parses and the failure comes later, at the
  // certificate lookup.
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, data, PKCS7_BINARY | (withCertificates ? 0 : PKCS7_NOCERTS));
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the output, so it is copied into the entry first and then
  // released with OPENSSL_free.
  const int length = i2d_PKCS7(p7, &der);
  Bytes entry(8);
  // The length field counts the 8-byte header as well as the signature.
  const std::uint32_t total = static_cast<std::uint32_t>(length + 8);
  std::memcpy(entry.data(), &total, 4);
  entry[5] = 2;  // revision 0x200
  entry[6] = 2;  // type 2
  entry.insert(entry.end(), der, der + length);
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  return entry;
}

TEST(SignerNameTest, TheDisplayNameIsTheCommonNameElseOrganisationElseUnitElseMail) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> subject;
    std::u16string name;
  };
  // The order of fields within the subject does not matter: O comes before CN in the first row and
  // CN still wins. A subject with none of the four fields gives an empty name and S_OK, so success
  // does not promise a name.
  const Case cases[] = {
      {{{"O", "Org"}, {"CN", "Common"}}, u"Common"},
      {{{"OU", "Unit"}, {"O", "Org"}}, u"Org"},
      {{{"OU", "Unit"}, {"C", "DE"}}, u"Unit"},
      {{{"emailAddress", "a@b.example"}}, u"a@b.example"},
      {{{"C", "DE"}}, u""},
  };
  for (const Case& c : cases) {
    HRESULT hr = E_FAIL;
    EXPECT_EQ(NameOf(MakeEntry(c.subject), &hr), c.name);
    EXPECT_EQ(hr, S_OK);
  }
}

TEST(SignerNameTest, ALongNameIsCutTo199Characters) {
  HRESULT hr = E_FAIL;
  // Cutting is not an error: 250 characters come back as 199 with S_OK.
  const std::u16string name = NameOf(MakeEntry({{"O", std::string(250, 'n')}}), &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(name, std::u16string(199, u'n'));
}

TEST(SignerNameTest, FailuresAndTheirCodes) {
  const Bytes good = MakeEntry({{"CN", "Signer"}});
  // Works on a copy, so each case differs from the good entry in one header field. The low bytes
  // of value are copied, which matches the table's byte order on a little-endian host.
  auto patched = [&](std::size_t at, std::uint32_t value, std::size_t width) {
    Bytes entry = good;
    std::memcpy(entry.data() + at, &value, width);
    return entry;
  };
  Bytes garbage = good;
  // Starts after the header, which stays valid, so the rejection has to come from the signature
  // body.
  for (std::size_t i = 8; i < garbage.size(); ++i) garbage[i] = 0x5A;
  struct Case {
    const char* name;
    Bytes entry;
    HRESULT hr;
  };
  const Case cases[] = {
      {"type other than 2", patched(6, 1, 2), kCryptBadMessage},
      {"length below the header", patched(0, 7, 4), kCryptBadMessage},
      {"length beyond the entry", patched(0, static_cast<std::uint32_t>(good.size() + 1), 4), kCryptBadMessage},
      {"not a signature", garbage, kCryptBadMessage},
      {"signer certificate missing", MakeEntry({{"CN", "Signer"}}, false), kCertNotFound},
  };
  for (const Case& c : cases) {
    char16_t name[kSignerNameCapacity] = u"stale";
    EXPECT_EQ(GetSignerNameFromBlob(c.entry.data(), static_cast<DWORD>(c.entry.size()), name), c.hr) << c.name;
    EXPECT_EQ(name[0], u'\0') << c.name;  // never a stale name
  }
  char16_t name[kSignerNameCapacity] = u"stale";
  // A null blob counts as nothing to read, not as a failure, even with a non-zero size; the name
  // is still emptied.
  EXPECT_EQ(GetSignerNameFromBlob(nullptr, 10, name), S_OK);
  EXPECT_EQ(name[0], u'\0');
}

}  // namespace
}  // namespace pellan3::testing
