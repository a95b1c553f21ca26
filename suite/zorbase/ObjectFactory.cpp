// Creation of the stand-in's objects by interface identifier, with the failure switches.
#include "StandinObjects.h"
#include "pellan3/ArchiveReader.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/XmlDocument.h"

namespace zorbase {

using namespace pellan3;

// The offered set is checked before the failure switch, so a class outside it answers
// E_NOINTERFACE even when a test has set another failure for it.
HRESULT CreateKnownObject(const GUID* iid, void** object, const std::vector<GUID>* offered) {
  if (object == nullptr || iid == nullptr) return E_POINTER;
  *object = nullptr;
  if (offered != nullptr) {
    bool found = false;
    for (const GUID& g : *offered) found = found || g == *iid;
    if (!found) return E_NOINTERFACE;
  }
  // Asked before anything is created, so a switched failure leaves the live-object count
  // unchanged.
  const HRESULT failure = ObjectFailure(*iid);
  if (failure != S_OK) return failure;
  IUnknown* created = nullptr;
  // IID_BaseDigest leads to the Authenticode hash, while the streaming digest has its own
  // IID_BaseStreamDigest. A new class needs a branch here, and the caller receives the object's
  // first reference.
  if (*iid == IID_BaseHash) created = NewHashObject(false);
  else if (*iid == IID_BaseSha256Hash) created = NewHashObject(true);
  else if (*iid == IID_BaseDigest) created = NewAuthenticodeHash();
  else if (*iid == IID_BaseStreamDigest) created = NewDigestObject(*iid);
  else if (*iid == IID_BaseStatReporter) created = NewStatReporter();
  else if (*iid == IID_BaseFileInfo) created = NewFileInfo();
  else if (*iid == IID_BaseRegex) created = NewRegex();
  else if (*iid == IID_BaseIdentifierA) created = NewIdentifierSource(false);
  else if (*iid == IID_BaseIdentifierB) created = NewIdentifierSource(true);
  else if (*iid == IID_XmlDocument) created = NewXmlDocument();
  else if (*iid == IID_ArchiveReader) created = NewArchiveReader();
  if (created == nullptr) return E_NOINTERFACE;
  *object = created;
  return S_OK;
}

}  // namespace zorbase
