// The check object of the deep-scan library's "CreateZorObject" for the pre-scan fix data: it
// evaluates one check description (an XML node of the fix data set) on the machine. Slots count
// from 0 with QueryInterface first; the operations the engine calls are at slots 3, 5, 6, 7, 9
// and 10. One object is driven by one thread at a time.
#pragma once

#include "pellan3/XmlDocument.h"
#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3 {

// The class "CreateZorObject" (null, class identifier, out object) makes the check object for.
inline constexpr CLSID kClsidFixCheckObject = winsim::MakeGuid("{00CEA806-B9EE-4F2C-9972-D0457B915566}");

// The evaluation options the engine sets before each run (boolean variants).
inline constexpr DWORD kFixCheckOption1 = 1;
inline constexpr DWORD kFixCheckOption2 = 2;
// The answer of Evaluate that counts as a hit (every other answer is no hit).
inline constexpr DWORD kFixCheckHit = 1;

struct IFixCheckObject : IUnknown {
  // 3: option `option` from *value: S_OK when taken; E_INVALIDARG for a null value.
  virtual HRESULT SetOption(DWORD option, VARIANT* value) = 0;
  virtual HRESULT Reserved4() = 0;  // 4
  // 5: the owner the object may call back (the engine's controller); null forgets it. S_OK.
  virtual HRESULT SetOwner(void* owner) = 0;
  // 6: the check description the next Evaluate looks at (the object keeps a reference until the
  // next call or its release). S_OK; E_INVALIDARG for null.
  virtual HRESULT SetCheckNode(IXmlNode* node) = 0;
  // 7: evaluates the check description: kFixCheckHit when it hits on this machine.
  virtual DWORD Evaluate() = 0;
  virtual HRESULT Reserved8() = 0;  // 8
  // 9: prepares the object for evaluations. S_OK.
  virtual HRESULT Start() = 0;
  // 10: ends the object's work. S_OK.
  virtual HRESULT Stop() = 0;
};

}  // namespace pellan3
