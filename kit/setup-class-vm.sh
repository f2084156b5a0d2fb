#!/bin/sh
# SPDX-License-Identifier: MIT
#
# Readies a Debian 12 class machine for the ornek lab, once, while it still
# has a network, so that it can be cut off and snapshotted ready:
#
#   ./setup-class-vm.sh           as the student's user, who may use sudo
#   ./setup-class-vm.sh STUDENT   as root, for the student's user STUDENT
#
# From the teacher edition's folder, unpacked where the student's user can
# read it. In order, each step only if the one before it succeeded:
#
#   1. installs the lab's packages, the line of the lab's set-up, with
#      apt-get (as root, or through sudo);
#   2. makes the Wine prefix that the lab uses, $HOME/ornek-lab of the
#      student's user (never root's), as the lab's set-up makes it, and waits
#      until Wine has written it to disk;
#   3. runs check.py from this folder as the student's user: every command
#      of the kit's README and of the key must print what the text says.
#
# It leaves the relay trace settings to the lab's set-up, which the students
# run: its first commands expect the prefix as wineboot makes it.
#
# For a supervised practical, on fresh exes (tools/class-kit --questions),
# as root:
#
#   ./setup-class-vm.sh [--answers DIR] --exam EXAM_DIR ZIP STUDENT
#
# where EXAM_DIR is the practical's class folder and ZIP the student's own
# zip in it (EXAM_DIR/students/NAME/ornek-...-win64.zip). After the three
# steps above (with nftables among the packages):
#
#   4. keeps the practical's answers, EXAM_DIR's class.csv, key-sheets/,
#      class-secret and exe-sha256.txt, in DIR (default /var/lib/ornek-exam):
#      owned by root, 0700, so that the student's user cannot read them; DIR
#      is never under /tmp, /var/tmp, /dev/shm or the student's home;
#   5. places the student's own zip, and nothing else of the kit (no source
#      archive, no student edition of the release), unpacked in
#      $HOME/ornek-exam of the student's user: a zip that is none of
#      EXAM_DIR's class.csv is refused;
#   6. cuts the network for the student's user, now and after each boot:
#      an nftables table, ornek_exam, drops every packet that a process of
#      that user sends out of the machine (the loopback stays), loaded now
#      and by the unit ornek-exam-network.service at boot.
#
# A step that fails stops the script: it says which step, and exits with
# that step's status (1 for a wrong command line or user).

set -u

me=setup-class-vm.sh
# The packages of the lab's set-up (docs/lab.md, "Set-up").
packages="binutils binutils-mingw-w64-x86-64 pev yara wine wine64 python3"

say() {
    printf '%s: %s\n' "$me" "$*"
}

fail() {
    printf '%s: FAILED: %s\n' "$me" "$*" >&2
    printf '%s: stopped; the machine is not ready\n' "$me" >&2
    exit 1
}

# step WHAT COMMAND...: runs the command, and stops the script if it fails.
step() {
    what=$1
    shift
    say "$what"
    "$@"
    status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s: FAILED: %s (exit status %s)\n' "$me" "$what" "$status" >&2
        printf '%s: stopped; the machine is not ready\n' "$me" >&2
        exit "$status"
    fi
}

kit=$(cd "$(dirname "$0")" && pwd) || fail "cannot find the folder this script is in"
[ -f "$kit/check.py" ] || fail "no check.py beside this script: run it from the teacher edition's folder"

exam=
answers=/var/lib/ornek-exam
while [ $# -gt 0 ]; do
    case $1 in
    --answers)
        [ $# -ge 2 ] || fail "--answers names the folder for the practical's answers: --answers DIR"
        answers=$2
        shift 2
        ;;
    --exam)
        [ $# -eq 4 ] || fail "for a practical, as root: $me --exam EXAM_DIR ZIP STUDENT"
        exam=$2
        zip=$3
        shift 3
        break
        ;;
    *)
        break
        ;;
    esac
done

if [ -n "$exam" ]; then
    [ "$(id -u)" -eq 0 ] || fail "a practical's machine is readied as root: sudo $0 --exam EXAM_DIR ZIP STUDENT"
    [ -f "$exam/class.csv" ] ||
        fail "$exam holds no class.csv: give the practical's class folder (tools/class-kit --questions)"
    [ -f "$zip" ] || fail "there is no zip $zip"
    case $answers in
    /*) ;;
    *) fail "--answers $answers: give the folder for the answers by its full path" ;;
    esac
    case $answers/ in
    /tmp/* | /var/tmp/* | /dev/shm/*)
        fail "--answers $answers: the answers are never kept under /tmp, /var/tmp or /dev/shm," \
            "which every user may enter" ;;
    esac
    # The student's own zip, as class.csv gives its SHA-256.
    digest=$(sha256sum < "$zip" | cut -d' ' -f1) || fail "cannot read $zip"
    grep -q ",$digest," "$exam/class.csv" ||
        fail "$zip is none of the zips of $exam/class.csv: give the student's own zip of the practical," \
            "not the release's student edition"
    packages="$packages nftables"
fi

if [ "$(id -u)" -eq 0 ]; then
    [ $# -eq 1 ] || fail "as root, name the student's user: $me STUDENT"
    user=$1
    entry=$(getent passwd "$user") || fail "there is no user '$user' on this machine"
    uid=$(printf '%s\n' "$entry" | cut -d: -f3)
    home=$(printf '%s\n' "$entry" | cut -d: -f6)
    [ "$uid" -ne 0 ] || fail "'$user' is root: the lab runs as an ordinary user, never as root"
    [ -d "$home" ] || fail "the home of '$user', $home, is not there"
    as_root() {
        "$@"
    }
    as_student() {
        runuser -u "$user" -- env HOME="$home" "$@"
    }
    as_student test -r "$kit/check.py" ||
        fail "'$user' cannot read $kit: unpack the teacher edition where '$user' can read it (under /tmp, say)"
else
    user=$(id -un)
    if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != "$user" ]; }; then
        fail "only root can ready the machine for another user: sudo $0 STUDENT"
    fi
    home=$HOME
    command -v sudo >/dev/null ||
        fail "sudo is not installed: run this as root, naming the student's user: $me STUDENT"
    as_root() {
        sudo "$@"
    }
    as_student() {
        "$@"
    }
fi
cd "$kit" || fail "cannot enter $kit"
prefix=$home/ornek-lab

step "updating the package lists" as_root apt-get update
# shellcheck disable=SC2086 # one word per package
step "installing the lab's packages: $packages" as_root apt-get install -y $packages
step "making the lab's Wine prefix, $prefix, as $user" \
    as_student env WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" wineboot --init
step "waiting for Wine to write the prefix" as_student env WINEPREFIX="$prefix" wineserver -w
step "looking for the prefix's registry, $prefix/system.reg" as_student test -s "$prefix/system.reg"
step "running check.py as $user" as_student python3 "$kit/check.py"

if [ -z "$exam" ]; then
    say "the machine is ready for '$user'. Before you take the snapshot: delete this folder" \
        "($kit) from it, since it holds the answers; copy the student edition in; cut the network."
    exit 0
fi

case $answers/ in
"$home"/*) fail "--answers $answers: the answers are never kept in the home of '$user'" ;;
esac
# Made by root for root alone before anything is copied in.
keep_answers() (
    umask 077 &&
        mkdir -p "$answers" &&
        chown root:root "$answers" &&
        chmod 0700 "$answers" &&
        cp "$exam/class.csv" "$answers/" &&
        cp -R "$exam/key-sheets" "$answers/" &&
        { [ ! -f "$exam/class-secret" ] || cp "$exam/class-secret" "$answers/"; } &&
        { [ ! -f "$exam/exe-sha256.txt" ] || cp "$exam/exe-sha256.txt" "$answers/"; } &&
        chown -R root:root "$answers" &&
        chmod -R go-rwx "$answers"
)
step "keeping the practical's answers in $answers, for root alone" keep_answers
# Root reads the zip, which the student's user may not; the student's user
# writes and unpacks it, in a folder of their own: root writes nothing in
# their home.
# shellcheck disable=SC2016 # "$1" is the inner shell's
place_zip() {
    name=$(basename "$zip") &&
        as_student rm -rf "$home/ornek-exam" &&
        as_student mkdir "$home/ornek-exam" &&
        as_student sh -c 'cat > "$1"' sh "$home/ornek-exam/$name" < "$zip" &&
        (cd "$home/ornek-exam" && as_student python3 -m zipfile -e "$name" .)
}
step "placing $(basename "$zip") in $home/ornek-exam for $user" place_zip
rules="/etc/ornek-exam.nft"
cut_network() {
    printf '%s\n' \
        "# Written by setup-class-vm.sh: no network for '$user' (uid $uid) during the practical." \
        "table inet ornek_exam" "delete table inet ornek_exam" "table inet ornek_exam {" \
        "    chain output {" \
        "        type filter hook output priority 0; policy accept;" \
        "        oif \"lo\" accept" \
        "        meta skuid $uid drop" \
        "    }" "}" | tee "$rules" >/dev/null &&
        printf '%s\n' "[Unit]" "Description=No network for the practical's student account" \
            "After=nftables.service" "[Service]" "Type=oneshot" "ExecStart=/usr/sbin/nft -f $rules" \
            "[Install]" "WantedBy=multi-user.target" | tee /etc/systemd/system/ornek-exam-network.service >/dev/null &&
        nft -f "$rules" &&
        systemctl enable ornek-exam-network.service
}
step "cutting the network for $user (uid $uid)" cut_network

say "the machine is ready for the practical of '$user': $home/ornek-exam holds their own zip, and" \
    "$answers the answers, for root alone. Before you take the snapshot: delete this folder ($kit)" \
    "and $exam from it."
