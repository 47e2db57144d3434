#!/usr/bin/env bash
# A real systemd for the package check: this machine's own systemd booted as
# PID 1 of private pid, mount, cgroup, network, uts and ipc namespaces, over
# an overlay of / whose upper layer is a tmpfs, so that nothing the check
# does (dpkg -i, units started, files in /etc and /var) reaches the host.
#
#   systemd-box.sh boot DIR       boot a box whose state lives in DIR
#   systemd-box.sh exec DIR CMD…  run CMD in the box (systemctl, dpkg, …)
#   systemd-box.sh root DIR       print the host's path of the box's /
#   systemd-box.sh stop DIR       power it off and remove its cgroup
#
# Needs root, cgroup2 (alone, beside v1, or mountable), overlayfs and util-linux. boot
# fails with exit code 2, and says why, where the kernel refuses the box.
set -u
self=$(readlink -f "$0")

die() { echo "systemd-box: $*" >&2; exit 1; }
refused() { echo "systemd-box: the kernel refuses the box: $*" >&2; exit 2; }

cgroup2_mount() {
    awk '{ for (i = 1; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") { print $5; exit } } }' \
        /proc/self/mountinfo
}

# The host's pid of the box's systemd: the one child of the unshare process.
pid1_of() {
    local up
    up=$(cat "$1/unshare.pid" 2>/dev/null) || return 1
    [ -d "/proc/$up" ] || return 1
    awk '{ print $1 }' "/proc/$up/task/$up/children" 2>/dev/null
}

in_box() {
    local dir=$1 p1
    shift
    p1=$(pid1_of "$dir") || die "no box in $dir"
    [ -n "$p1" ] || die "the box in $dir has no PID 1"
    nsenter --target "$p1" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
        env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
        SYSTEMD_PAGER= SYSTEMD_COLORS=0 LANG=C.UTF-8 "$@"
}

# PID 1 of the new namespaces, before it becomes systemd: the overlay, the
# kernel file systems, a small /dev, then pivot_root into the overlay.
stage2() {
    local dir=$1 r=$1/root n
    set -e
    mount -t tmpfs -o mode=755 box-layer "$dir/layer"
    mkdir "$dir/layer/upper" "$dir/layer/work"
    mount -t overlay box-root -o "lowerdir=/,upperdir=$dir/layer/upper,workdir=$dir/layer/work" "$r"
    mount -t tmpfs -o mode=755,nosuid,nodev box-run "$r/run"
    mount -t tmpfs -o mode=1777,nosuid,nodev box-tmp "$r/tmp"
    mount -t tmpfs -o mode=755,nosuid,size=4m box-dev "$r/dev"
    for n in null zero full random urandom tty; do
        : >"$r/dev/$n"
        mount --bind "/dev/$n" "$r/dev/$n"
    done
    mkdir -p "$r/dev/pts" "$r/dev/shm" "$r/dev/mqueue"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$r/dev/pts"
    ln -s pts/ptmx "$r/dev/ptmx"
    ln -s /proc/self/fd "$r/dev/fd"
    # The console is the pty that `script` made; its output is console.log.
    : >"$r/dev/console"
    mount --bind "$(tty)" "$r/dev/console"
    mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
    for n in sys sysrq-trigger; do
        [ -e "$r/proc/$n" ] || continue
        mount --bind "$r/proc/$n" "$r/proc/$n"
        mount -o remount,bind,ro "$r/proc/$n"
    done
    # A read-only sysfs keeps udev out; the cgroup is the box's own.
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
    mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$r/sys/fs/cgroup"
    # Only what the check starts runs: none of the host's enabled units.
    rm -rf "$r/etc/systemd/system/multi-user.target.wants" "$r/etc/systemd/system/timers.target.wants" \
        "$r/etc/systemd/system/getty.target.wants"
    cat >"$r/etc/systemd/system/box.target" <<'EOF'
[Unit]
Description=The package check's box
Requires=sysinit.target
Wants=systemd-journald.socket systemd-journald.service
After=sysinit.target systemd-journald.service
AllowIsolate=yes
EOF
    cd "$r"
    mkdir -p .box-old-root
    pivot_root . .box-old-root
    cd /
    umount -l /.box-old-root
    rmdir /.box-old-root
    # In a container systemd leaves / private, and then the credentials'
    # file system, mounted in a helper namespace, never reaches the service.
    mount --make-rshared /
    set +e
    exec setpriv --bounding-set -sys_module,-sys_boot,-sys_time,-sys_rawio \
        env -i container=zemoral-box TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /lib/systemd/systemd --system --unit=box.target --show-status=no
}

# A new cgroup for the box, printed. Machines differ: the hierarchy's root may
# be closed to us while our own cgroup is open, or the host's cgroup2 mount may
# be read-only or missing while a mount of our own is writable.
own_cgroup() {
    local dir=$1 cg2=$2 own base
    own=$(awk -F: '$1 == "0" { print $3; exit }' /proc/self/cgroup)
    own=${own%/}
    for base in ${cg2:+"$cg2" "$cg2$own"}; do
        mkdir "$base/zemoral-box-$$" 2>>"$dir/stage.log" && { echo "$base/zemoral-box-$$"; return 0; }
    done
    mkdir -p "$dir/cgroup2"
    mount -t cgroup2 -o nosuid,nodev,noexec box-cgroup2 "$dir/cgroup2" 2>>"$dir/stage.log" || return 1
    for base in "$dir/cgroup2" "$dir/cgroup2$own"; do
        mkdir "$base/zemoral-box-$$" 2>>"$dir/stage.log" && { echo "$base/zemoral-box-$$"; return 0; }
    done
    umount "$dir/cgroup2"
    return 1
}

# Under `script`: into the box's cgroup, then the namespaces.
launch() {
    local dir=$1 cgroup=$2
    echo $$ >"$dir/unshare.pid"
    echo $$ >"$cgroup/cgroup.procs" || exit 1
    exec unshare --mount --pid --fork --cgroup --net --uts --ipc --propagation private \
        "$self" __stage2 "$dir" 2>>"$dir/stage.log"
}

boot() {
    local dir=$1 cg2 cgroup p1 i
    [ "$(id -u)" = 0 ] || refused "it needs root"
    cg2=$(cgroup2_mount)
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null
    grep -qw overlay /proc/filesystems || refused "no overlay file system"
    command -v script >/dev/null && command -v nsenter >/dev/null || die "util-linux lacks script or nsenter"
    mkdir -p "$dir/layer" "$dir/root"
    : >"$dir/console.log"
    : >"$dir/stage.log"
    cgroup=$(own_cgroup "$dir" "$cg2") ||
        refused "no cgroup of its own under ${cg2:-a cgroup2 mount} ($(tail -n 1 "$dir/stage.log"))"
    echo "$cgroup" >"$dir/cgroup"
    setsid script -qfe -c "$(printf '%q ' "$self" __launch "$dir" "$cgroup")" "$dir/console.log" \
        </dev/null >/dev/null 2>>"$dir/stage.log" &
    echo $! >"$dir/script.pid"
    for i in $(seq 100); do
        p1=$(pid1_of "$dir")
        [ -n "$p1" ] && [ "$(cat "/proc/$p1/comm" 2>/dev/null)" = systemd ] && break
        if ! [ -d "/proc/$(cat "$dir/script.pid")" ]; then
            cat "$dir/stage.log" >&2
            stop "$dir" >/dev/null
            refused "its namespaces or mounts could not be made"
        fi
        sleep 0.1
    done
    if [ "$(cat "/proc/$p1/comm" 2>/dev/null)" != systemd ]; then
        cat "$dir/stage.log" >&2
        stop "$dir" >/dev/null
        refused "systemd did not start"
    fi
    for i in $(seq 60); do
        [ -S "/proc/$p1/root/run/systemd/private" ] && break
        sleep 0.1
    done
    in_box "$dir" timeout 60 systemctl is-system-running --wait >/dev/null
    case $(in_box "$dir" systemctl is-system-running) in
    running | degraded) ;;
    *) cat "$dir/console.log" >&2; stop "$dir" >/dev/null; refused "its systemd did not come up" ;;
    esac
}

stop() {
    local dir=$1 p1 up i cgroup
    p1=$(pid1_of "$dir")
    if [ -n "$p1" ] && [ "$(cat "/proc/$p1/comm" 2>/dev/null)" = systemd ]; then
        kill -s SIGRTMIN+4 "$p1"  # poweroff, for the box's systemd alone
        for i in $(seq 300); do [ -d "/proc/$p1" ] || break; sleep 0.1; done
        [ -d "/proc/$p1" ] && kill -KILL "$p1"
    fi
    for f in unshare.pid script.pid; do
        up=$(cat "$dir/$f" 2>/dev/null)
        for i in $(seq 50); do [ -n "$up" ] && [ -d "/proc/$up" ] || break; sleep 0.1; done
    done
    cgroup=$(cat "$dir/cgroup" 2>/dev/null)
    if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
        find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
    fi
    mountpoint -q "$dir/cgroup2" 2>/dev/null && umount "$dir/cgroup2"
    rm -f "$dir/unshare.pid" "$dir/script.pid" "$dir/cgroup"
}

[ $# -ge 2 ] || { sed -n '2,13p' "$self"; exit 2; }
command=$1
shift
case $command in
__stage2) stage2 "$@" ;;
__launch) launch "$@" ;;
boot) boot "$1" ;;
exec) in_box "$@" ;;
root) p1=$(pid1_of "$1") && [ -n "$p1" ] && echo "/proc/$p1/root" ;;
stop) stop "$1" ;;
*) die "unknown command $command" ;;
esac
