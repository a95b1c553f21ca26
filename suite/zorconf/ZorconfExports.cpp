// The configuration-library stand-in: the same objects' machinery as the base-library stand-in,
// offering only the hash and digest objects (what a fall-back from the base library asks for),
// and an empty function table. Its switches and records are its own (ZorbaseControl.h).
#include <vector>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/BaseLibraryObjects.h"

extern "C" HRESULT CreateObject(const IID* iid, void** object) {
  static const std::vector<GUID> kOffered = {pellan3::IID_BaseHash, pellan3::IID_BaseDigest,
                                             pellan3::IID_BaseStreamDigest};
  zorbase::CountCall("CreateObject");
  return zorbase::CreateKnownObject(iid, object, &kOffered);
}

extern "C" HRESULT InitLibs(pellan3::BaseFunctionTable* table) {
  zorbase::CountCall("InitLibs");
  if (table == nullptr) return E_POINTER;
  table->count = 0;
  return S_OK;
}
