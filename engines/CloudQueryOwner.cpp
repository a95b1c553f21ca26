#include "engines/CloudQueryOwner.h"

#include "pellan3/MainController.h"

namespace pellan3 {

ICloudQueryOwner* CloudQueryOwnerOf(IMainController* owner) {
  if (owner == nullptr) return nullptr;
  void* face = nullptr;
  if (FAILED(owner->QueryInterface(IID_ICloudQueryOwner, &face)) || face == nullptr) return nullptr;
  auto* cloudOwner = static_cast<ICloudQueryOwner*>(face);
  cloudOwner->Release();  // kept like the owner itself: without a reference
  return cloudOwner;
}

}  // namespace pellan3
