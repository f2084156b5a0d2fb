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

say "the machine is ready for '$user'. Before you take the snapshot: delete this folder" \
    "($kit) from it, since it holds the answers; copy the student edition in; cut the network."
