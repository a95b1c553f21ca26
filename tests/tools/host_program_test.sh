#!/usr/bin/env bash
# The host program as people run it, one case per call:
#   host_program_test.sh CASE PELLAN_SCAN WORK_DIR SUITE_DIR SETTINGS_PACK
# Each case lays out its own machine and folders in WORK_DIR (made afresh) and fails with a
# message on the first expectation that does not hold.
set -uo pipefail
case_name="$1" scan="$2" work="$3" suite="$4" settings_pack="${5:-}"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
work="$(pwd -P)"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
found_line=': EICAR-Test-File FOUND'

fail() { echo "FAIL: $*" >&2; echo "--- stdout"; cat out.txt 2>/dev/null; echo "--- stderr"; cat err.txt 2>/dev/null; exit 1; }
expect_rc() { [ "$1" -eq "$2" ] || fail "exit code $1, expected $2"; }
has() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }

# A machine of its own, with the stand-in cloud answering each query after `delay` milliseconds.
make_machine() {
  "$scan" --fresh --machine machine >/dev/null 2>&1 || fail "the machine was not laid out"
  printf '\n[skycomm2]\nnetdelay=%s\n' "${1:-0}" >> machine/machine.ini
}
# Folder $1 with $2 sub-folders, each holding one test file and one clean file.
make_tree() {
  local i
  mkdir -p "$1"
  for ((i = 1; i <= $2; i++)); do
    mkdir -p "$1/d$i"
    printf '%s' "$eicar" > "$1/d$i/e$i.com"
    printf 'clean %s\n' "$i" > "$1/d$i/c$i.txt"
  done
}
# Folder $1 with $2 clean files: scanned after the folders named before it, it keeps the scan
# going (and the stand-in cloud busy) for seconds after their findings came.
make_clean_tree() {
  local i
  mkdir -p "$1"
  for ((i = 1; i <= $2; i++)); do printf 'clean %s\n' "$i" > "$1/c$i.txt"; done
}
# The number N of the summary line "scanned ... N finding(s)" of err.txt.
summary_findings() { sed -n 's/^scanned [0-9]* item(s) in [0-9.]* s: \([0-9]*\) finding(s).*/\1/p' err.txt; }
# Waits until out.txt holds at least $1 lines (or the program $2 has ended).
wait_for_lines() {
  while [ "$(cat out.txt 2>/dev/null | wc -l)" -lt "$1" ] && kill -0 "$2" 2>/dev/null; do sleep 0.02; done
  [ "$(wc -l < out.txt)" -ge "$1" ] || fail "the program ended before $1 finding line(s)"
}

case "$case_name" in
host-paths)
  # A folder named by a relative host path is reported by the host path; a file of the machine's
  # own drive C: by its Windows path.
  make_machine
  mkdir -p home/Downloads machine/drive_c/try
  printf '%s' "$eicar" > home/Downloads/eicar.com
  printf '%s' "$eicar" > machine/drive_c/try/eicar.com
  (cd home && "$scan" --machine ../machine Downloads 'C:\try' > ../out.txt 2> ../err.txt)
  expect_rc $? 1
  has out.txt "$work/home/Downloads/eicar.com$found_line"
  has out.txt "C:\\try\\eicar.com$found_line"
  ;;
large-files)
  # Files of 10, 80 and 200 MB whose content MD5s the verdict table lists: the cloud digests the
  # first itself; the others are too large for it, so they are set aside, hashed once by the
  # large-file pass and looked up by their digests.
  make_machine
  mkdir -p big
  : > machine/drive_c/big_verdicts.txt
  for mb in 10 80 200; do
    yes "content of the $mb MB file" | head -c $((mb * 1000000)) > "big/f$mb.bin"
    printf '%s 100 1 Big-%s\n' "$(md5sum < "big/f$mb.bin" | cut -d' ' -f1)" "$mb" >> machine/drive_c/big_verdicts.txt
  done
  printf 'verdicts=C:\\big_verdicts.txt\n' >> machine/machine.ini
  "$scan" --machine machine big > out.txt 2> err.txt
  expect_rc $? 1
  for mb in 10 80 200; do grep -q "^$work/big/f$mb.bin: .* FOUND$" out.txt || fail "f$mb.bin was not found"; done
  ;;
large-model)
  # A file just over the 100 MiB large-file threshold that the hash look-up rates 50: not a
  # finding by that alone. With "//dsconfig/scanbigfilevyx" on in the settings, the large-file
  # pass hands it to the cloud model engine, whose stand-in rates it 80: it is reported with that
  # level and no decision verdict (the decision engine takes no record of that engine). Without
  # the setting the model is not asked and nothing is found. A large file's sample is named by
  # the MD5 of its UTF-16 path text, so the model's table lists it under that digest.
  make_machine
  mkdir -p big
  trap 'rm -f "$work/big/model.bin"' EXIT
  yes 'large model sample' | head -c $((100 * 1048576 + 1)) > big/model.bin
  printf '%s 50\n' "$(md5sum < big/model.bin | cut -d' ' -f1)" > machine/drive_c/model_verdicts.txt
  printf 'verdicts=C:\\model_verdicts.txt\n' >> machine/machine.ini
  windows_path="Z:$(printf '%s' "$work/big/model.bin" | tr / '\\')"
  path_md5="$(printf '%s' "$windows_path" | iconv -f UTF-8 -t UTF-16LE | md5sum | cut -d' ' -f1)"
  printf '%s 80 0 Model.Rated.Big second\n' "$path_md5" > machine/drive_c/skycomm2_vyx.txt
  "$scan" --machine machine big > out.txt 2> err.txt
  expect_rc $? 0
  [ -s out.txt ] && fail "the large file was reported without the setting"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<dsconfig><scanbigfilevyx>1</scanbigfilevyx></dsconfig>\n' > settings.xml
  "$settings_pack" settings.xml "machine/drive_c/Program Files (x86)/ZorSuite/deepscan/dsconz.dat" || fail "no settings file"
  "$scan" --machine machine big > out.txt 2> err.txt
  expect_rc $? 1
  [ "$(cat out.txt)" = "$work/big/model.bin: Model.Rated.Big FOUND" ] || fail "not exactly the model's finding line"
  has err.txt "  Model.Rated.Big: cloud level 80"
  grep -q '^  Model\.Rated\.Big: .*;' err.txt && fail "a decision verdict's category and repair action were printed"
  ;;
apk-cloud)
  # Two Android packages; the cloud scan library stand-in rates one 80: the cloud APK engine's
  # record (threat name text 12188) becomes the decision engine's verdict, shown with its
  # category and repair action texts; the other is not reported.
  make_machine
  printf '\n[skyprobe]\nanswers=evil.apk|80|0|0|0|Trojan|Steals data\n' >> machine/machine.ini
  mkdir -p apk
  printf 'PK\003\004 package body' > apk/evil.apk
  printf 'PK\003\004 other body' > apk/fine.apk
  "$scan" --machine machine apk > out.txt 2> err.txt
  expect_rc $? 1
  has out.txt "$work/apk/evil.apk: Android手机恶意程序 FOUND"
  grep -q '^  Android手机恶意程序: [^;]\+; .\+$' err.txt || fail "no category and repair action texts"
  grep -q 'fine.apk' out.txt && fail "the package rated below 70 was reported"
  ;;
package)
  # A zip holding the test file one folder down: the dispatch script sets the package aside, the
  # package pass opens it and the member is found under the package's name.
  make_machine
  mkdir -p pkg/inner && printf '%s' "$eicar" > pkg/inner/eicar.com && printf 'clean\n' > pkg/inner/ok.txt
  (cd pkg && python3 -c 'import sys, zipfile; z = zipfile.ZipFile("../t.zip", "w", zipfile.ZIP_DEFLATED); [z.write(n) for n in sys.argv[1:]]; z.close()' inner/eicar.com inner/ok.txt) || fail "no zip"
  mkdir box && mv t.zip box/
  "$scan" --machine machine box > out.txt 2> err.txt
  expect_rc $? 1
  grep -q "t\.zip=>inner\\\\eicar\.com$found_line\$" out.txt || fail "the member was not found"
  grep -q "ok\.txt.*FOUND" out.txt && fail "the clean member was reported"
  ;;
package-caps)
  # Two zips whose caps are hit: one of 10,000 folder entries before the test file, one whose
  # first member is 257 MiB of zeros. Each member left unread is named with its package, the
  # summary counts the two packages, and nothing found with members unread is exit code 2.
  make_machine
  mkdir box
  EICAR="$eicar" python3 - box/many.zip box/big.zip <<'PY' || fail "no zips"
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(10000):
        z.writestr("d%d/" % i, b"")
    z.writestr("late.com", os.environ["EICAR"].encode())
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("huge.bin", "w") as member:
        block = bytes(1 << 20)
        for _ in range(257):
            member.write(block)
    z.writestr("after.txt", b"clean\n")
PY
  "$scan" --machine machine box > out.txt 2> err.txt
  expect_rc $? 2
  [ -s out.txt ] && fail "something was found"
  has err.txt "package member not read: over the 10000-entry cap, as is every entry after it: $work/box/many.zip=>late.com"
  has err.txt "package member not read: over the 256 MiB member cap: $work/box/big.zip=>huge.bin"
  sed -n '/^scanned /,$p' err.txt > summary.txt
  grep -q '^scanned 3 item(s) in [0-9.]* s: 0 finding(s)$' summary.txt || fail "the summary does not count the 2 zips and after.txt"
  [ "$(tail -n +2 summary.txt)" = "2 packages not read whole" ] || fail "the summary does not count the 2 packages"
  ;;
package-unread)
  # Packages that claim the zip format and then fail: one cut in the middle of its second
  # member's header, one whose central directory's second record lost its signature, one whose
  # first member's data opens with a deflate block of the reserved type. Each is named with what
  # was not read (the first member of the cut zip and the second of the third are still
  # scanned), the summary counts the three packages, and with nothing found the exit code is 2.
  # A text file named like a zip is no package at all and is not named.
  make_machine
  mkdir box
  python3 - box <<'PY' || fail "no zips"
import io, sys, zipfile
def zip_of(members, method):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return bytearray(buffer.getvalue())
box = sys.argv[1]
cut = zip_of([("first.txt", b"first\n"), ("second.txt", b"second\n")], zipfile.ZIP_STORED)
open(box + "/cut.zip", "wb").write(cut[:cut.find(b"PK\x03\x04", 4) + 10])
directory = zip_of([("a.txt", b"a\n"), ("b.txt", b"b\n")], zipfile.ZIP_STORED)
second = directory.find(b"PK\x01\x02", directory.find(b"PK\x01\x02") + 4)
directory[second:second + 4] = b"XXXX"
open(box + "/directory.zip", "wb").write(directory)
member = zip_of([("x.txt", b"x" * 100), ("y.txt", b"y\n")], zipfile.ZIP_DEFLATED)
member[30 + len("x.txt")] = 0xFF  # the first byte of x.txt's data, after its local header
open(box + "/member.zip", "wb").write(member)
open(box + "/notes.zip", "w").write("plain text, no archive\n")
PY
  "$scan" --machine machine box > out.txt 2> err.txt
  expect_rc $? 2
  [ -s out.txt ] && fail "something was found"
  has err.txt "package not read whole: it is damaged, no member after the damage was read: $work/box/cut.zip"
  has err.txt "package not read whole: it is damaged, no member after the damage was read: $work/box/directory.zip"
  has err.txt "package member not read: its data is damaged: $work/box/member.zip=>x.txt"
  [ "$(grep -c 'not read' err.txt)" -eq 4 ] || fail "not exactly the 3 lines and the summary name what was not read"
  grep -qF "notes.zip" err.txt && fail "the text file was named"
  sed -n '/^scanned /,$p' err.txt > summary.txt
  # The four files, first.txt of the cut zip and y.txt of the third.
  grep -q '^scanned 6 item(s) in [0-9.]* s: 0 finding(s)$' summary.txt || fail "the summary does not count 6 items"
  [ "$(tail -n +2 summary.txt)" = "3 packages not read whole" ] || fail "the summary does not count the 3 packages"
  ;;
output-split)
  # Standard output holds exactly the findings; progress, details and the summary go to
  # standard error.
  make_machine
  make_tree tree 5
  "$scan" --machine machine tree > out.txt 2> err.txt
  expect_rc $? 1
  [ "$(wc -l < out.txt)" -eq 5 ] || fail "stdout holds $(wc -l < out.txt) lines, expected the 5 findings"
  for i in 1 2 3 4 5; do has out.txt "$work/tree/d$i/e$i.com$found_line"; done
  grep -q "FOUND" err.txt && fail "a finding line went to standard error"
  grep -q '^scanned 10 item(s) in [0-9.]* s: 5 finding(s)$' err.txt || fail "no summary on standard error"
  ;;
missing-among-others)
  # Missing paths are named, the others scanned: exit 1 with a finding, else 2.
  make_machine
  make_tree tree 1
  mkdir clean && echo fine > clean/ok.txt
  "$scan" --machine machine not-there tree also-not-there > out.txt 2> err.txt
  expect_rc $? 1
  has err.txt "pellan-scan: no such file or folder: not-there"
  has err.txt "pellan-scan: no such file or folder: also-not-there"
  has out.txt "$work/tree/d1/e1.com$found_line"
  "$scan" --machine machine not-there clean > out.txt 2> err.txt
  expect_rc $? 2
  has err.txt "pellan-scan: no such file or folder: not-there"
  grep -q '^scanned 1 item(s) in [0-9.]* s: 0 finding(s)$' err.txt || fail "the clean folder was not scanned"
  ;;
interrupted)
  # SIGINT (then SIGTERM) once the first findings came, while the cloud still answers: the findings
  # file holds every finding the summary counts, each a whole line; the scan stopped before its end.
  make_machine 1000
  make_tree tree 20
  make_clean_tree later 2000
  for signal in INT:130 TERM:143; do
    : > out.txt
    "$scan" --machine machine tree later > out.txt 2> err.txt &
    pid=$!
    wait_for_lines 1 $pid
    kill -"${signal%:*}" $pid
    wait $pid
    expect_rc $? "${signal#*:}"
    count="$(summary_findings)"
    [ -n "$count" ] && [ "$count" -ge 1 ] || fail "no summary with findings after SIG${signal%:*}"
    [ "$(wc -l < out.txt)" -eq "$count" ] || fail "out.txt holds $(wc -l < out.txt) lines, the summary $count"
    [ "$(grep -c "^$work/tree/d[0-9]*/e[0-9]*.com$found_line\$" out.txt)" -eq "$count" ] || fail "a finding line is cut"
    scanned="$(sed -n 's/^scanned \([0-9]*\) item(s).*/\1/p' err.txt)"
    [ "$scanned" -lt 2040 ] || fail "the scan was not stopped before its end"
    grep -q "stopped before its end" err.txt || fail "the summary does not say the scan was stopped"
  done
  ;;
two-scans)
  # Two scans on one machine root at once: the second installs the suite while the first, with its
  # first findings made, has it loaded and goes on; both finish.
  make_machine 1000
  make_tree one 20
  make_clean_tree later 1000
  make_tree two 20
  "$scan" --machine machine one later > out.txt 2> err1.txt &
  first=$!
  wait_for_lines 1 $first
  kill -0 $first 2>/dev/null || fail "the first scan ended before the second began"
  "$scan" --machine machine two > out2.txt 2> err2.txt
  second=$?
  wait $first
  first=$?
  cat err1.txt err2.txt > err.txt
  expect_rc $first 1
  expect_rc $second 1
  [ "$(wc -l < out.txt)" -eq 20 ] && [ "$(wc -l < out2.txt)" -eq 20 ] || fail "a scan missed findings"
  ;;
two-repairs)
  # Two repairs into the one quarantine store at once: every stored file is listed once, each in a
  # group of its own.
  make_machine
  make_tree one 20
  make_tree two 20
  "$scan" --machine machine --repair one > out.txt 2> err1.txt &
  first=$!
  "$scan" --machine machine --repair two > out2.txt 2> err2.txt
  second=$?
  wait $first
  first=$?
  cat err1.txt err2.txt > err.txt
  expect_rc $first 1
  expect_rc $second 1
  index="$(find machine -name quarant.idx)"
  [ -n "$index" ] || fail "no quarantine index"
  [ "$(grep -c . "$index")" -eq 40 ] || fail "the index lists $(grep -c . "$index") files, expected 40"
  [ "$(cut -d'|' -f1 "$index" | sort -u | wc -l)" -eq 40 ] || fail "two stored files share a group"
  [ "$(find one two -name '*.com' | wc -l)" -eq 0 ] || fail "a finding was not removed"
  ;;
repair-swapped)
  # Files found, then swapped while the scan goes on and before the repair: content replaced in place, a folder replaced by a
  # link to another folder holding a clean file of the same name, a folder moved out and linked
  # back. None is repaired and nothing of them is deleted; the others are repaired. Exit 2.
  make_machine 1000
  make_tree tree 20
  make_clean_tree later 2000
  mkdir -p elsewhere outside
  "$scan" --machine machine --repair tree later > out.txt 2> err.txt &
  pid=$!
  wait_for_lines 3 $pid
  mapfile -t first < <(head -n 3 out.txt | sed "s/$found_line\$//")
  printf 'clean now\n' > "${first[0]}"
  name1="$(basename "${first[1]}")" dir1="$(dirname "${first[1]}")"
  printf 'never scanned\n' > "elsewhere/$name1"
  mv "$dir1" moved-away && ln -s "$work/elsewhere" "$dir1"
  dir2="$(dirname "${first[2]}")"
  mv "$dir2" "outside/" && ln -s "$work/outside/$(basename "$dir2")" "$dir2"
  wait $pid
  expect_rc $? 2
  kill -0 $pid 2>/dev/null && fail "still running"
  [ "$(cat "${first[0]}")" = "clean now" ] || fail "the file whose content changed was touched"
  [ "$(cat "elsewhere/$name1")" = "never scanned" ] || fail "the never-scanned file behind the link was touched"
  [ -e "moved-away/$name1" ] || fail "the moved folder lost its file"
  [ -e "outside/$(basename "$dir2")/$(basename "${first[2]}")" ] || fail "a file outside the named paths was repaired"
  has err.txt "not repaired: ${first[0]}: it was changed or replaced after it was scanned"
  has err.txt "not repaired: ${first[1]}: it was changed or replaced after it was scanned"
  has err.txt "not repaired: ${first[2]}: it leads out of the named paths, to $work/outside/$(basename "$dir2")/$(basename "${first[2]}")"
  last="$(tail -n 1 out.txt | sed "s/$found_line\$//")"
  [ -e "$last" ] && fail "an unchanged finding was not repaired: $last"
  has err.txt "removed $last"
  ;;
repair-link)
  # A finding reached through a file link: the link goes, the file it led to is named as still
  # holding the threat (exit 2).
  make_machine
  mkdir -p machine/drive_c/try
  echo "the target" > machine/drive_c/try/plain.bin
  ln -s plain.bin machine/drive_c/try/infected-link.bin
  "$scan" --machine machine --list --repair 'C:\try\infected-link.bin' > out.txt 2> err.txt
  expect_rc $? 2
  [ -L machine/drive_c/try/infected-link.bin ] && fail "the link is still there"
  [ "$(cat machine/drive_c/try/plain.bin)" = "the target" ] || fail "the link's target was changed"
  has err.txt 'removed the link C:\try\infected-link.bin'
  has err.txt "not repaired: $work/machine/drive_c/try/plain.bin: the file the link led to still holds Test.Trojan.Marker"
  ;;
failed-repair)
  # The removal engine fails: the finding is named as not repaired, exit 2.
  make_machine
  printf '[deepscan]\ncommitstatus=2\n' >> machine/machine.ini
  make_tree tree 1
  "$scan" --machine machine --repair tree > out.txt 2> err.txt
  expect_rc $? 2
  has err.txt "not repaired: $work/tree/d1/e1.com: still there"
  [ -e tree/d1/e1.com ] || fail "the file is gone"
  ;;
bad-package)
  # A corrupted engine configuration package is named with what is wrong with it.
  make_machine
  mkdir bad-suite
  for file in "$suite"/*; do ln -s "$file" bad-suite/; done
  rm bad-suite/csp.sign && cp "$suite/csp.sign" bad-suite/csp.sign
  printf 'XXXX' | dd of=bad-suite/csp.sign bs=1 seek=200 conv=notrunc 2>/dev/null
  make_tree tree 1
  "$scan" --machine machine --suite bad-suite tree > out.txt 2> err.txt
  expect_rc $? 2
  grep -q "csp.sign (installed from bad-suite/csp.sign) failed its signature or format check" err.txt ||
    fail "the message does not name the package and its fault"
  ;;
help-version)
  # --help gives each option one line; --version the build's and the library's versions.
  "$scan" --help > out.txt 2> err.txt
  expect_rc $? 0
  for option in --repair --machine --fresh --suite --list --version --help; do
    [ "$(grep -c -- "^  $option " out.txt)" -eq 1 ] || fail "--help has no one line for $option"
  done
  [ "$(grep -c '^   ' out.txt)" -eq 0 ] || fail "an option's text runs over more than one line"
  make_machine
  "$scan" --machine machine --version > out.txt 2> err.txt
  expect_rc $? 0
  grep -qx 'pellan-scan [0-9]*\.[0-9]*\.[0-9]*' out.txt || fail "no build version"
  grep -qx 'pellan3.dll interface version [0-9][0-9]*' out.txt || fail "no interface version"
  ;;
level-correction)
  # The script engine flags a file the hash look-up leaves unanswered; the level-correction query
  # asks the cloud again: rated 20 there, the detection is withdrawn; rated 80, it stays a finding
  # with the decision engine's category and repair action.
  make_machine
  printf 'verdicts=C:\\level_verdicts.txt\n' >> machine/machine.ini
  mkdir -p tree
  printf 'var x = 1; // JOL-DETECT:Js.Trojan.Dropper\n' > tree/dropper
  md5="$(md5sum tree/dropper | cut -d' ' -f1)"
  printf '%s@2 20\n' "$md5" > machine/drive_c/level_verdicts.txt
  "$scan" --machine machine tree > out.txt 2> err.txt
  expect_rc $? 0
  [ -s out.txt ] && fail "a withdrawn detection was reported"
  grep -q '^scanned 1 item(s) in [0-9.]* s: 0 finding(s)$' err.txt || fail "the file was not scanned"
  printf '%s@2 80\n' "$md5" > machine/drive_c/level_verdicts.txt
  "$scan" --machine machine tree > out.txt 2> err.txt
  expect_rc $? 1
  has out.txt "$work/tree/dropper: Js.Trojan.Dropper FOUND"
  grep -q '^  Js\.Trojan\.Dropper: [^;][^;]*; [^;][^;]*$' err.txt || fail "no category and repair action for the finding"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
