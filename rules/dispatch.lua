-- The default dispatch script: one function per dispatch rule of engcfg.xml.
--
-- The controller calls a rule with the scan-result item and itself (both light userdata) when the
-- item is found and again each time an engine reports back on it, until the item's state is 127.
-- A rule therefore keeps its place in the item's state: state n means "the first n steps of the
-- rule's list have been offered". Each call offers the item to the next engine whose check says
-- it should see the item; the engine (or EngScan itself, when the engine refuses or does not
-- exist) reports back, and the rule runs again for the step after it. When the list is used up the
-- item gets state 127 and goes to the decision engine, or straight back to the controller when
-- that engine is switched off, so every item finishes.

local DONE = 127
local DECISION_ENGINE = 256

-- The check of an engine that has no check function of its own: its switch.
local function Enabled(engine)
  return function(item, ctrl)
    return ds.IsEngineEnable(engine, item, ctrl)
  end
end

-- One step per engine: its id and the check that decides whether the item goes to it.
local CLOUD_QUERY = { engine = 2, check = Enabled(2) }
local RHO = { engine = 14, check = ds.CheckRHO }
local VYX = { engine = 15, check = ds.CheckVYX }
local CLOUD_VYX = { engine = 16, check = ds.CheckVYXOnline }
local CLOUD_APK = { engine = 20, check = ds.CheckAPK }
local JOL = { engine = 23, check = ds.CheckJOL }
local LEVEL_CORRECT = { engine = 24, check = ds.CheckLevelCorrect }
local CLOUD_APK_VYX = { engine = 29, check = ds.CheckCloudAPKVYX }

-- Ends the item: state 127, then the decision engine merges the engines' results and reports
-- the item back (or, switched off, the controller takes the item at once).
local function Finish(item, ctrl)
  ds.SetScanItemState(item, DONE)
  if ds.IsEngineEnable(DECISION_ENGINE, item, ctrl) == 1 then
    ds.EngScan(item, DECISION_ENGINE, ctrl)
  else
    ds.MainCtrlGiveBack(item, 0, ctrl)
  end
end

-- Offers the item to the next engine of `steps` that should see it. The state is advanced before
-- the hand-off, because a refusing engine reports back (and so runs the rule again) at once.
local function Advance(item, ctrl, steps)
  local state = ds.GetScanItemState(item)
  while state < #steps do
    state = state + 1
    ds.SetScanItemState(item, state)
    local step = steps[state]
    if step.check(item, ctrl) == 1 then
      ds.EngScan(item, step.engine, ctrl)
      return
    end
  end
  Finish(item, ctrl)
end

-- A rule function over a list of steps.
local function Rule(steps)
  return function(item, ctrl)
    Advance(item, ctrl, steps)
  end
end

-- Archives the package enumerator opens after the enumeration.
local PACKAGE_EXTENSIONS = ".zip;.7z"
local SET_ASIDE_PACKAGE = 1
local SET_ASIDE_LARGE_FILE = 2

-- Files the host names: a package is also set aside for the package pass when first met; a file
-- the cloud look-up marked too large to digest is set aside for the large-file pass, which hashes
-- it once and judges it then (the controller lets go of it here).
local FileSteps = { CLOUD_QUERY, RHO, VYX, CLOUD_VYX, CLOUD_APK, CLOUD_APK_VYX, JOL, LEVEL_CORRECT }
function DispatchFile(item, ctrl)
  local state = ds.GetScanItemState(item)
  if state == 0 and ds.HasExtName(item, PACKAGE_EXTENSIONS, ctrl) == 1 then
    ds.AddZipOrBigFile(item, SET_ASIDE_PACKAGE, ctrl)
  end
  if state == 1 and ds.AddZipOrBigFile(item, SET_ASIDE_LARGE_FILE, ctrl) == 1 then
    ds.MainCtrlGiveBack(item, 0, ctrl)
    return
  end
  Advance(item, ctrl, FileSteps)
end
-- Package entries (type 50, 8020).
DispatchPackage = Rule({ CLOUD_QUERY, RHO, VYX, JOL })
-- Large files (type 51, 8023): the model engines judge them without reading them whole.
DispatchLargeFile = Rule({ CLOUD_QUERY, VYX, CLOUD_VYX })
-- Items of type 6 (8006) and type 100 (8022).
DispatchType6 = Rule({ CLOUD_QUERY, RHO })
DispatchType100 = Rule({ CLOUD_QUERY, RHO })
-- Record items of type 180 (8065): the cloud look-up only.
DispatchRecord = Rule({ CLOUD_QUERY })
