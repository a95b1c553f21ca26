// The removal information of one threat (IRemoveInfo): the display texts of its removal (title,
// content, link text and link), a button value and a state that the deep-scan library or the host
// sets and the smart-decision engine reads back. Slots count from 0 with QueryInterface first.
// The reference count is interlocked; the texts are written only before the object is handed out,
// so it may then be read from any thread.
#pragma once

#include "winsim/oleaut.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

struct IRemoveInfo : IUnknown {
  // 0: E_NOINTERFACE for every identifier (IUnknown included); the output is left untouched.
  // 1, 2: interlocked count; at 0 the object destroys itself. Both answer the new count.
  // 3, 4: E_NOTIMPL.
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  // 5: stores the state. S_OK.
  virtual HRESULT SetState(LONG state) = 0;
  // 6: the state into *state. S_OK (E_POINTER for a null out).
  virtual HRESULT GetState(LONG* state) = 0;
  // 7-10: the texts, owned by the object (never null; an empty BSTR when not loaded).
  virtual BSTR GetTitle() = 0;
  virtual BSTR GetContent() = 0;
  virtual BSTR GetUrlText() = 0;
  virtual BSTR GetUrl() = 0;
  // 11: the button value (0 when not given).
  virtual LONG GetButton() = 0;
  // (The object frees itself in Release; its destructor is not a slot here.)
};

// The state a removal-information object starts with.
inline constexpr LONG kRemoveInfoInitialState = 1;

}  // namespace pellan3
