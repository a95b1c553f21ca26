-- The default dispatch script: one function per dispatch rule of engcfg.xml. Each is called with
-- the scan-result item and the controller (both light userdata) and leaves the item as it is;
-- the engines' real routing replaces these.

function DispatchFile(item, controller)
  return 0
end

function DispatchProcess(item, controller)
  return 0
end
