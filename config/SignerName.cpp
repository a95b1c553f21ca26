/*
 * Turns one signature entry into a readable signer name. GetSignerNameFromBlob checks the entry's
 * 8-byte header, lets OpenSSL decode the bytes behind it and matches the first signer's issuer and
 * serial number against the embedded certificates. SimpleDisplayName then tries the subject's
 * fields in order through SubjectField, and the first non-empty text is cut to fit the caller's
 * buffer. The signature is decoded here, not verified.
 */
#include "config/SignerName.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/BoundedReader.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

constexpr DWORD kEntryHeader = 8;
constexpr WORD kPkcsSignedData = 2;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// The first entry of `field` in the subject, as UTF-8; empty when absent.
std::string SubjectField(X509_NAME* subject, int nid) {
  // Starting at -1 makes the search include the subject's first entry.
  const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  // ASN1_STRING_to_UTF8 allocates the buffer and leaves it to the caller, so it is freed once
  // copied.
  OPENSSL_free(utf8);
  return text;
}

// The simple display name: CN, else O, else OU, else the e-mail address.
std::u16string SimpleDisplayName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return {};
  for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
    const std::string text = SubjectField(subject, nid);
    // A field that is present but empty, or cannot be converted, falls through to the next one.
    if (!text.empty()) return winsim::Utf8ToUtf16(text);
  }
  return {};
}

}  // namespace

HRESULT GetSignerNameFromBlob(const BYTE* entry, DWORD size, char16_t* name) {
  if (name != nullptr) name[0] = u'\0';
  if (entry == nullptr || size == 0 || name == nullptr) return S_OK;
  const BoundedReader in(entry, size);
  std::uint32_t length = 0;
  std::uint16_t type = 0;
  // The length counts the header too: with `size` 100, a length of 108 is refused. Exactly 8
  // passes and leaves no bytes, which the decoder then rejects.
  if (!in.U32(0, &length) || !in.U16(6, &type) || length < kEntryHeader || length > size) return kCryptBadMessage;
  if (type != kPkcsSignedData) return kCryptBadMessage;
  // d2i_PKCS7 advances the pointer it is given, hence a separate cursor.
  const unsigned char* cursor = entry + kEntryHeader;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(length - kEntryHeader)));
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr) return kCryptBadMessage;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return kCryptBadMessage;
  // The signer, the stack and the certificate found below are borrowed from `p7`; they must not be
  // freed here or used after it goes.
  PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(signers, 0)->issuer_and_serial;
  STACK_OF(X509)* certificates = p7->d.sign->cert;
  X509* signer = id == nullptr || certificates == nullptr
                     ? nullptr
                     : X509_find_by_issuer_and_serial(certificates, id->issuer, id->serial);
  if (signer == nullptr) return kCertNotFound;
  std::u16string display = SimpleDisplayName(signer);
  if (display.size() < 1) return S_OK;  // a length below 2 with its terminator: no name
  // A name of 250 UTF-16 units keeps 199, leaving the last place for the terminator that the copy
  // below includes.
  if (display.size() > kSignerNameCapacity - 1) display.resize(kSignerNameCapacity - 1);
  std::memcpy(name, display.c_str(), (display.size() + 1) * sizeof(char16_t));
  return S_OK;
}

}  // namespace pellan3
