#!/usr/bin/env bash
# The main job: the simulated game quits once as shipped and once with
# Velstrand.dll loaded. Shown for a newcomer: both quit timelines, each step of
# the host's handshake with the plug-in, the bytes of both places Velstrand
# changes (before and after, with offsets), the quit-to-exit times, and the
# plug-in's log with its installed line.
# The game is the Steam build (it loads steam_api64.dll and reads the Address
# Library's Steam file); with --store, the Microsoft Store build.
# Usage: demo.sh [BUILD_DIR] [--store]
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=build
platform=steam
for argument in "$@"; do
  case $argument in
    --store) platform=store ;;
    --steam) platform=steam ;;
    -*) echo "usage: demo.sh [BUILD_DIR] [--store]" >&2; exit 2 ;;
    *) build_dir=$argument ;;
  esac
done
source "$root/scripts/wine-session.sh" "$build_dir"
wine_session_start
trap wine_session_stop EXIT

bin="$(cd "$build_dir" && pwd)/bin"
game="$(cd "$build_dir" && pwd)/demo-game"
rm -rf "$game" && mkdir -p "$game" && cd "$game"
quit_after=500
platform_flags=()
[ "$platform" = steam ] && platform_flags=(--steam)

echo "== The game and its Address Library"
echo "simgame.exe stands in for Starfield 1.14.74 and has the script extender's loader built in."
if [ "$platform" = steam ]; then
  echo "It is the Steam build: it loads steam_api64.dll, so Velstrand reads the Address Library's"
  echo "Steam file, the one the script extender checks for too (--store for the Store build):"
else
  echo "It is the Microsoft Store build: no steam_api64.dll. The real script extender's loader"
  refusal=$(python3 -c 'import json, sys; print(next(f["text"] for f in json.load(open(sys.argv[1]))["facts"]
                          if f["name"] == "store build refused"))' "$root/docs/host-facts.json")
  echo "refuses this build (\"$refusal\"),"
  echo "so no plug-in runs there; this host leaves that check out, to show Velstrand's Store path:"
  echo "it reads the Address Library's Store file, with -1 in its name:"
fi
wine_run "$bin/simgame.exe" --write-addrlib --no-messages "${platform_flags[@]}" | grep '^host: wrote'

# Runs the game with a quit; the first argument is the file that keeps the whole output.
run_game() {
  local output=$1
  shift
  # The exit code is the game's own, shown in its timeline.
  { wine_run "$bin/simgame.exe" --quit-after "$quit_after" "${platform_flags[@]}" "$@" || true; } >"$output"
}

# The milliseconds from the quit to the process's end, from a timeline.
quit_to_exit() { sed -n 's/^game: \[+ *\([0-9.]*\) ms\] process end.*/\1/p' "$1"; }

echo
echo "== 1. The game as shipped: the player quits ${quit_after} ms after loading"
run_game "$game/shipped.txt"
grep '^game' "$game/shipped.txt"
echo "The game's quit handler sets the exit flag at once; its shutdown's exit call then runs the long"
echo "teardown of every subsystem (3 s here), and the process ends after it."

echo
echo "== 2. The same game with $bin/Velstrand.dll"
find "$wine_state/home" -path '*SFSE/Logs/Velstrand.log' -delete  # this run's log only
run_game "$game/fixed.txt" --plugin "$bin/Velstrand.dll" --dump-patch-sites
python3 - "$game/fixed.txt" "$root/src/plugin/GameLocations.h" <<'VIEW'
import re
import sys

output, locations = sys.argv[1:3]
lines = open(output, encoding="utf-8", errors="replace").read().splitlines()
facts = open(locations, encoding="utf-8").read()
replaced = int(re.search(r"replaced_length = (\w+);", facts).group(1), 0)
exit_call = int(re.search(r"exit_call_offset = (\w+);", facts).group(1), 0)
exit_call_length = int(re.search(r"exit_call_length = (\w+);", facts).group(1), 0)


def site(stage, name):
    """The text of a `sites <stage>: <name> ...` line, or None."""
    prefix = f"sites {stage}: {name} "
    return next((line[len(prefix):] for line in lines if line.startswith(prefix)), None)


def hex_bytes(text):
    return [int(b, 16) for b in re.findall(r"\b[0-9A-F]{2}\b", text)]


def dump(data, brackets=(), bar=None):
    """16 bytes a line with their offset; [ ] around each (start, end) of `brackets`,
    | before offset `bar`."""
    opens = {start for start, _ in brackets}
    closes = {end - 1 for _, end in brackets}
    for line_start in range(0, len(data), 16):
        text = f"    +0x{line_start:02X}:"
        for i in range(line_start, min(line_start + 16, len(data))):
            sep = " "
            if i in opens:
                sep = "["
            elif i - 1 in closes and i != line_start:
                sep = "]"
            elif i == bar:
                sep = "|"
            text += sep + f"{data[i]:02X}"
        if min(line_start + 16, len(data)) - 1 in closes:
            text += "]"
        print(text)


def explain(line):
    if line.startswith("host: loading "):
        return "the script extender looks at each DLL it finds in Data\\SFSE\\Plugins"
    if m := re.match(r"host: plugin (\S+) version 0x([0-9A-F]{8})", line):
        v = int(m.group(2), 16)
        return (f"it reads the plug-in's exported version record from the file, before it loads the DLL:\n"
                f"        0x{m.group(2)} is "
                f"{v >> 24}.{(v >> 16) & 0xFF}.{(v >> 4) & 0xFFF}.{v & 0xF}")
    if ": loaded by script extender" in line:
        return "the record passes this release's check, so the host loads the DLL and calls its SFSEPlugin_Load"
    if line.startswith("host: plugin ") and ": " in line[len("host: plugin "):]:
        return "the loader's check refused the plug-in: it is not loaded"
    if line.startswith("host: get_plugin_handle"):
        return "Velstrand asks for its handle, the number it names itself by in later requests"
    if m := re.match(r"host: query_interface (\d+)", line):
        return {"1": "the messaging interface: the host's messages, such as \"every plug-in is loaded\"",
                "2": "the trampoline interface: memory from the host's branch pool",
                "3": "the menu interface (asked for at every start; the quit fix uses none of it)",
                "4": "the task interface (asked for at every start; the quit fix uses none of it)"}.get(
                    m.group(1), "an interface the host offers")
    if line.startswith("host: branch pool at "):
        return ("the host reserves its branch pool just below the game's image, within reach of the\n"
                "        game's 5-byte calls")
    if line.startswith("host: branch_pool_allocate"):
        return ("16 bytes of the branch pool: memory near the game that the host lends plug-ins for\n"
                "        trampolines, the short jumps that a 5-byte call in the game can reach")
    if line.startswith("host: register_listener"):
        return "Velstrand asks for the host's messages; it changes the game only at post-load, message 0"
    if line.startswith("host: SFSEPlugin_Load"):
        return "the load is done: nothing in the game is changed yet"
    if line.startswith("host: message 0"):
        return "\"every plug-in is loaded\" (post-load): Velstrand checks the five places it uses, then changes two"
    if line.startswith("host: message 1"):
        return "post-post-load, right after it: Velstrand lets it pass"
    if line.startswith("host: message 2"):
        return "the game's data has loaded: Velstrand lets it pass"
    if line.startswith("host: message 3"):
        return "right after 2: Velstrand lets it pass"
    return None


print("The host loads Velstrand as the script extender does; each step, and what it is for:")
for line in lines:
    if line.startswith("host: ") and not line.startswith("host: wrote") and line != "host: done":
        print(f"  {line}")
        if (note := explain(line)) is not None:
            print(f"      {note}")

before, after = site("before", "quit handler"), site("after", "quit handler")
if before is None or after is None:
    sys.exit("the game printed no patch sites")
before, after = hex_bytes(before), hex_bytes(after)
jump_to = site("after", "quit handler jumps to")
print()
print(f"The quit handler: the game's function that starts a quit, {len(before)} bytes. Velstrand "
      f"replaces its first {replaced}")
print(f"(+0x00 to +0x{replaced - 1:02X}; | marks their end). Before:")
dump(before, bar=replaced)
print("After:")
jump = 14
dump(after, brackets=[(0, jump)], bar=replaced)
padding = after[jump:replaced]
print(f"    [..]  +0x00 to +0x{jump - 1:02X}: FF 25 00000000 and an 8-byte address, jmp qword [rip+0]:")
print(f"          the jump to {jump_to or '?'}, Velstrand's quit")
print(f"    +0x{jump:02X} to +0x{replaced - 1:02X}: {len(padding)} bytes of "
      f"{'CC (int3, a trap)' if set(padding) == {0xCC} else 'other code'}: the rest of the {replaced} bytes; "
      "never run")
print(f"    from +0x{replaced:02X} on: as shipped; the quit no longer reaches it")

shutdown_before = hex_bytes(site("before", "shutdown") or "")
shutdown_after = hex_bytes(site("after", "shutdown") or "")
call_before = site("before", "exit call")
call_after = site("after", "exit call")
slot = site("after", "slot")
print()
print(f"The shutdown: the game's function that ends in the exit call, at +0x{exit_call:02X} ({exit_call}): the "
      "call into its")
print("long teardown. After (the exit call in [ ]):")
dump(shutdown_after, brackets=[(exit_call, exit_call + exit_call_length)])
changed = [i for i, (a, b) in enumerate(zip(shutdown_before, shutdown_after)) if a != b]
where = f"+0x{changed[0]:02X} to +0x{changed[-1]:02X}" if changed else "none"
print(f"    the bytes that changed: {where}, the call's displacement")
print(f"    before: {call_before}")
print(f"    after:  {call_after}, the branch pool")
if slot:
    print("The slot in the branch pool, 14 bytes that Velstrand wrote there, jumps on to Velstrand's")
    print(f"end of the process: {slot}")
print("(A call's displacement reaches 2 GiB either way; the slot's jump reaches Velstrand anywhere.)")

print()
print("The quit:")
for line in lines:
    if line.startswith("game:"):
        print(line)
print("The game's quit handler never ran: its start is Velstrand's jump. Velstrand printed \"Bye.\",")
print("and set the game's exit flag 200 ms later (a fixed wait). The game's shutdown then ran as usual")
print("(it releases 11 subsystems too, silently) up to the exit call, which now ends the process.")
VIEW

shipped=$(quit_to_exit "$game/shipped.txt")
fixed=$(quit_to_exit "$game/fixed.txt")
echo
echo "== Quit to process end"
printf '  as shipped:      %8.1f ms\n' "$shipped"
printf '  with Velstrand:  %8.1f ms\n' "$fixed"
awk -v a="$shipped" -v b="$fixed" 'BEGIN { printf "  %.1fx faster\n", a / b }'

log=$(find "$wine_state/home" -path '*SFSE/Logs/Velstrand.log' -print -quit)
echo
echo "== The log Velstrand wrote: ${log#"$PWD"/}"
cat "$log"
echo
installed='the quit fix is installed at the quit handler (base + \(0x[0-9A-F]*\)) and the exit call'
installed+=' (base + \(0x[0-9A-F]*\)) of game \([0-9.]*\), by \(.*\)$'
if grep -q "$installed" "$log"; then
  echo "Its installed line says that the quick quit is on, and names:"
  sed -n "s/.*$installed/  the quit handler:   game's base + \1\n  the exit call:      game's base + \2\n  the game's version: \3\n  the build:          \4/p" "$log"
else
  echo "The log has no installed line: the quick quit was not installed (the line above says why)."
  exit 1
fi
