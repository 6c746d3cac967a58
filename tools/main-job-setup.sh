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
for pc in PC1 PC2 PC3; do
    streaming=0
    [ "$pc" = PC3 ] && streaming=1
    kav() { "$tool" --root "$root/$pc" "$@"; }
    # True when the command succeeds; its output is only a probe.
    probe() { "$tool" --root "$root/$pc" "$@" >/dev/null 2>&1 </dev/null; }
    if [ ! -f "$root/$pc/machine.ini" ]; then
        echo "main job: creating the machine $pc at $root/$pc"
        kav create --name "$pc" --domain corp.example.test || fail "creating the machine $pc"
    fi
    if [ "$(kav config get shares '\\store\profiles$')" != "$store" ]; then
        kav config set shares '\\store\profiles$' "$store" || fail "sharing the user store on $pc"
    fi
    if ! grep -qs '^\[user:alice\]' "$directory/directory.ini"; then
        # The first user of the domain: its SID is the one the scripts name (the domain's SID
        # comes from its DNS name).
        kav domain-user add alice Secret1 --rid 1101 --directory "$directory" ||
            fail "adding the domain user alice"
    elif [ "$(kav config get directory Path)" != "$directory" ]; then
        kav config set directory Path "$directory" || fail "joining $pc to the domain directory"
        kav config set machine NetbiosDomain CORP || fail "joining $pc to the domain"
    fi
    if ! probe service query kavjit; then
        kav kavjit install || fail "installing the streaming driver kavjit on $pc"
    fi
    if ! probe service query qvrProfile; then
        kav kavservice setup "$@" || fail "placing the KavService program on $pc"
        printf '%s\n' \
            "reg set $policy LoggingEnabled REG_DWORD 1" \
            "reg set $policy ServiceActive REG_DWORD 1" \
            "reg set $policy PSEnabled REG_DWORD $streaming" \
            "reg set $policy PathToUserStore REG_SZ \\\\store\\profiles\$\\%USERNAME%" \
            "reg set $policy\\MirrorFoldersList Enabled REG_DWORD 1" \
            "reg set $policy\\MirrorFoldersList\\List 1 REG_SZ Documents" \
            "$([ "$streaming" = 1 ] && echo "reg set $policy LogLevelFileSystemActions REG_DWORD 1")" |
            kav script - || fail "setting the service's policy on $pc"
        kav run "$program" -install || fail "installing the service on $pc"
    fi
    # Roots set up before the service placed the driver client library get it now; without it
    # the service connects to no driver and records no change outside the mirrored folders.
    if [ ! -f "$root/$pc/drives/C/Program Files/Varnel/KavService/kavdriver.dll" ]; then
        kav kavservice setup "$@" || fail "placing the driver client library on $pc"
    fi
    if ! probe reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Winlogon\Notifications\Components\KavServ'; then
        kav run "$program" -Notify:VistaAdd || fail "registering the logon notifications on $pc"
    fi
done
