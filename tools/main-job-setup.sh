#!/usr/bin/env bash
# First use of the main job's roots: three machines, PC1, PC2 and PC3, joined to the domain
# corp.example.test, sharing one user store (\\store\profiles$) and one domain directory that
# holds the domain user alice; on each the KavService program placed and installed, its logon
# notifications registered and its policy set (the user store, Documents mirrored to the store,
# streaming on PC3 only), and the streaming driver kavjit installed: on PC1 and PC2 it records
# the session's file changes, which the logoff writes back; on PC3 it also serves the stubs.
# Each step first checks whether it is done, so roots an earlier run left half set up (killed, or
# a step that failed) are completed by the next run instead of failing.
# Usage: tools/main-job-setup.sh TOOL ROOT [kavservice setup options...]
#   ROOT holds PC1/, PC2/ and PC3/ (the machine roots), store/ and directory/.
set -euo pipefail
tool=$1
root=$2
shift 2
program='C:\Program Files\Varnel\KavService\KavService.exe'
policy='HKLM\Software\Policies\Varnel\KavService'
store=$root/store
directory=$root/directory

fail() {
    echo "main job: $1 failed on the roots in $root (see the error above)." >&2
    echo "main job: correct it and run the main job again: the steps already done are kept;" \
         "to start over instead, remove $root." >&2
    exit 1
}

mkdir -p "$store" || fail "making the user store folder"
# A value of the machine's configuration as the probe's `config show` printed it ("" if none);
# section and key names match in any case, as the machine reads them.
setting() {
    SECTION=$1 KEY=$2 awk '
        /^> / { shown = ($0 == "> config show"); next }
        !shown { next }
        /^\[/ { inside = (tolower($0) == tolower("[" ENVIRON["SECTION"] "]")); next }
        inside { i = index($0, "="); if (i > 1 && tolower(substr($0, 1, i - 1)) == tolower(ENVIRON["KEY"])) v = substr($0, i + 1) }
        END { print v }' <<<"$state"
}
notify_key='HKLM\SYSTEM\CurrentControlSet\Control\Winlogon\Notifications\Components\KavServ'
for pc in PC1 PC2 PC3; do
    streaming=0
    [ "$pc" = PC3 ] && streaming=1
    kav() { "$tool" --root "$root/$pc" "$@"; }
    # Every tool run boots the machine anew, so an existing machine is asked everything in one
    # run (its configuration, its services, then the notification key, whose absence ends the
    # run) and what needs a running machine is done in one script. Host paths and the caller's
    # options never go into a script line: they are passed as words of a command of their own.
    state=
    if [ ! -f "$root/$pc/machine.ini" ]; then
        echo "main job: creating the machine $pc at $root/$pc"
        kav create --name "$pc" --domain corp.example.test || fail "creating the machine $pc"
    else
        state=$(printf '%s\n' "config show" services "reg query \"$notify_key\"" | kav script - 2>/dev/null) || true
    fi
    if [ "$(setting shares '\\store\profiles$')" != "$store" ]; then
        kav config set shares '\\store\profiles$' "$store" || fail "sharing the user store on $pc"
    fi
    if ! grep -qs '^\[user:alice\]' "$directory/directory.ini"; then
        # The first user of the domain: its SID is the one the scripts name (the domain's SID
        # comes from its DNS name).
        kav domain-user add alice Secret1 --rid 1101 --directory "$directory" ||
            fail "adding the domain user alice"
    elif [ "$(setting directory Path)" != "$directory" ]; then
        kav config set directory Path "$directory" || fail "joining $pc to the domain directory"
        kav config set machine NetbiosDomain CORP || fail "joining $pc to the domain"
    fi
    has_service() { grep -q "^$1 " <<<"$state"; }
    steps=()
    if ! has_service kavjit; then
        steps+=("kavjit install")
    fi
    placed=
    if ! has_service qvrProfile; then
        kav kavservice setup "$@" || fail "placing the KavService program on $pc"
        placed=1
        steps+=("reg set $policy LoggingEnabled REG_DWORD 1"
                "reg set $policy ServiceActive REG_DWORD 1"
                "reg set $policy PSEnabled REG_DWORD $streaming"
                "reg set $policy PathToUserStore REG_SZ \\\\store\\profiles\$\\%USERNAME%"
                "reg set $policy\\MirrorFoldersList Enabled REG_DWORD 1"
                "reg set $policy\\MirrorFoldersList\\List 1 REG_SZ Documents")
        [ "$streaming" = 1 ] && steps+=("reg set $policy LogLevelFileSystemActions REG_DWORD 1")
        steps+=("run \"$program\" -install")
    fi
    # Roots set up before the service placed the driver client library get it now; without it
    # the service connects to no driver and records no change outside the mirrored folders.
    if [ -z "$placed" ] && [ ! -f "$root/$pc/drives/C/Program Files/Varnel/KavService/kavdriver.dll" ]; then
        kav kavservice setup "$@" || fail "placing the driver client library on $pc"
    fi
    # The key's name alone on a line is its listing: it is there.
    if ! grep -qxF "$notify_key" <<<"$state"; then
        steps+=("run \"$program\" -Notify:VistaAdd")
    fi
    if [ ${#steps[@]} -gt 0 ]; then
        printf '%s\n' "${steps[@]}" | kav script - ||
            fail "installing the driver kavjit, the service, its policy or its logon notifications on $pc"
    fi
done
