#include "engines/QueryExtensionOwner.h"

#include "pellan3/MainController.h"

namespace pellan3 {

IQueryExtensionOwner* QueryExtensionOwnerOf(IMainController* owner) {
  if (owner == nullptr) return nullptr;
  void* face = nullptr;
  if (FAILED(owner->QueryInterface(IID_IQueryExtensionOwner, &face)) || face == nullptr) return nullptr;
  auto* extensions = static_cast<IQueryExtensionOwner*>(face);
  extensions->Release();  // kept like the owner itself: without a reference
  return extensions;
}

}  // namespace pellan3
