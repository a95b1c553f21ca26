-- The strong-mode test package. filter1 keeps every driver, calls each native function once
-- (what each answered is kept in the global `seen`, so a test can read it), and flags the
-- drivers whose service name begins with "evil" with its own answer text; isspemp answers the
-- global `summary`.
seen = {}
summary = true

local function note(name, ...)
  seen[name] = select('#', ...)
end

function filter1(drivers, checker)
  note("dprint", kdrv.dprint("strong package"))
  note("dbgout", kdrv.dbgout("filter 100%"))
  note("rdfile", kdrv.rdfile(false, "C:\\Windows\\system32\\drivers\\absent.sys", 0, true, false, false, false))
  note("iswow64", kdrv.iswow64())
  note("osver", kdrv.osver())
  note("regex", kdrv.regex("evil.sys", "^evil", true))
  note("split", kdrv.split("C:\\a\\b.sys"))
  note("drvpath", kdrv.drvpath("\\SystemRoot\\system32\\drivers\\b.sys"))
  note("readreg", kdrv.readreg("evil", 0, true))
  note("finfo", kdrv.finfo("C:\\absent.sys", true, true))
  note("stopped", kdrv.stopped(checker))
  note("kread", kdrv.kread(int64.new(0), 16))
  note("trust", kdrv.trust(checker, "C:\\absent.sys", 70, 3))
  note("ehpath", kdrv.ehpath())
  note("symlink", kdrv.symlink("\\GLOBAL??\\C:"))
  note("cipher", kdrv.cipher("abc", "k", 0, 1))
  note("khash", kdrv.khash(int64.new(0), 16))
  note("buffer", buffer.len(buffer.new(4)))

  local kept = { [1000.5] = drivers[1000.5] }
  for i = 0, drivers[1000.5] - 1 do
    local d = drivers[i]
    local entry = { [9003.5] = d[9003.5], [29] = "checked " .. d[2] }
    if string.sub(string.lower(d[2]), 1, 4) == "evil" then
      entry[47] = true
      entry[48] = "<judgement_kind>2</judgement_kind><rec_image>1</rec_image><or_value>4</or_value>"
    end
    kept[i] = entry
  end
  return kept
end

function isspemp()
  return summary
end
