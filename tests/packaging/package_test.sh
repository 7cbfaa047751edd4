#!/usr/bin/env bash
# Checks of the Debian package and of the files it installs, one per run:
#
#   package_test.sh contents|version|unit|start_check|lintian|sample_config|logger_properties|man_page|
#                   prometheus_rules|install_purge
#
# Each run builds the package from the build tree in KELVO_BINARY_DIR with
# cpack into a temporary folder, unpacks it there and removes the folder on
# exit. Nothing is installed on this machine (install_purge installs into
# overlays seen only by its own mount namespace) and no network is used.
set -euo pipefail

check=${1:?usage: package_test.sh CHECK}
: "${KELVO_BINARY_DIR:?set by CTest}"
readonly version=4.0.2
readonly deb_name=kelvo-agent_${version}_amd64.deb

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Tools are installed by scripts/install-deps.sh; a missing one is a broken
# machine, not a reason to skip.
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      fail "'$tool' is not installed (scripts/install-deps.sh installs it)"
  done
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Builds the package into $tmp/pkg and unpacks it into $tmp/root; sets deb.
build_package() {
  need cpack dpkg-deb dpkg-shlibdeps
  [ -f "$KELVO_BINARY_DIR/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $KELVO_BINARY_DIR"
  if ! cpack -G DEB -B "$tmp/pkg" --config "$KELVO_BINARY_DIR/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack could not build the package (is the agent built?)"
  fi
  deb=$tmp/pkg/$deb_name
  [ -f "$deb" ] || { ls "$tmp/pkg" >&2; fail "cpack made no $deb_name"; }
  dpkg-deb -x "$deb" "$tmp/root"
}

# Value of one control field.
field() {
  dpkg-deb -f "$deb" "$1"
}

check_contents() {
  build_package
  local list=$tmp/list
  # "mode owner path" per line, folders left out.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$list"

  local expected
  expected=$(sort <<'LIST'
-rwxr-xr-x root/root ./usr/bin/kelvo-agent
-rwxr-xr-x root/root ./usr/bin/kelvo-probe
-rw-r--r-- root/root ./etc/kelvo/config.cfg
-rw-r--r-- root/root ./etc/kelvo/logger.properties
-rw-r--r-- root/root ./lib/systemd/system/kelvo-agent.service
-rw-r--r-- root/root ./usr/share/man/man8/kelvo-agent.8.gz
-rw-r--r-- root/root ./usr/share/man/man1/kelvo-probe.1.gz
-rw-r--r-- root/root ./usr/share/doc/kelvo-agent/copyright
-rw-r--r-- root/root ./usr/share/doc/kelvo-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kelvo-agent/README.md
-rw-r--r-- root/root ./usr/share/kelvo-agent/prometheus/kelvo-agent.rules.yml
LIST
)
  if [ "$expected" != "$(cat "$list")" ]; then
    diff <(echo "$expected") "$list" >&2 || true
    fail "file list differs (< expected, > in the package)"
  fi

  [ "$(field Package)" = kelvo-agent ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
  local depends
  depends=$(field Depends)
  [ -n "$depends" ] || fail "Depends is empty"
  local dep names
  names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
  # Libraries found by dpkg-shlibdeps, and adduser for postinst.
  for dep in libcurl4 libprotobuf-lite32 libconfig++9v5 liblog4cpp5v5 libjsoncpp25 libuuid1 zlib1g adduser; do
    grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
  done
  for f in Maintainer Description Section Priority; do
    [ -n "$(field "$f")" ] || fail "$f is empty"
  done

  local control=$tmp/control
  dpkg-deb -e "$deb" "$control"
  diff <(printf '/etc/kelvo/config.cfg\n/etc/kelvo/logger.properties\n') \
    <(sort "$control/conffiles") >&2 || fail "conffiles must list exactly the two files in /etc/kelvo"
  local script
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "maintainer script $script missing or not executable"
    head -n1 "$control/$script" | grep -qx '#!/bin/sh' || fail "$script does not start with #!/bin/sh"
    grep -qx 'set -e' "$control/$script" || fail "$script lacks set -e"
    sh -n "$control/$script" || fail "$script has a syntax error"
  done

  # The unit names the binary the package installs, and checks the
  # configuration with it before every start.
  local unit=$tmp/root/lib/systemd/system/kelvo-agent.service
  grep -qx 'ExecStart=/usr/bin/kelvo-agent' "$unit" || fail "the unit does not start /usr/bin/kelvo-agent"
  grep -qx 'ExecStartPre=/usr/bin/kelvo-agent --check --quiet' "$unit" ||
    fail "the unit does not check the configuration before each start"
  echo "contents OK"
}

check_version() {
  build_package
  local out rc=0
  # Time-boxed: an agent that does not know --version would start serving.
  out=$(timeout 10 "$tmp/root/usr/bin/kelvo-agent" --version 2>"$tmp/stderr") || rc=$?
  [ "$rc" -eq 0 ] || { cat "$tmp/stderr" >&2; fail "kelvo-agent --version exited with $rc"; }
  [ "$out" = "kelvo-agent $version" ] || fail "kelvo-agent --version printed '$out'"
  echo "version OK"
}

check_unit() {
  need systemd-analyze man
  build_package
  local root=$tmp/root
  # verify wants the targets the unit depends on and ExecStart's binary inside
  # --root: the host's own units join the unpacked tree. It also runs man for
  # the Documentation= page, which must be the package's own.
  cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
  if ! MANPATH=$root/usr/share/man SYSTEMD_LOG_LEVEL=notice \
      systemd-analyze verify --root="$root" "$root/lib/systemd/system/kelvo-agent.service" \
      >"$tmp/verify.log" 2>&1; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify rejects kelvo-agent.service"
  fi
  if [ -s "$tmp/verify.log" ]; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify has remarks on kelvo-agent.service"
  fi

  # The sandbox rates 1.2 with Debian 12's systemd 252. Dropping
  # ProtectSystem=strict alone makes it 1.4, the system call filter as well
  # 3.0: keep it at 1.3 or below.
  local exposure
  systemd-analyze security --offline=yes --root="$root" \
    "$root/lib/systemd/system/kelvo-agent.service" >"$tmp/security.log" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for kelvo-agent.service: \([0-9.]*\).*/\1/p' "$tmp/security.log")
  [ -n "$exposure" ] || { cat "$tmp/security.log" >&2; fail "systemd-analyze security gave no exposure level"; }
  awk -v e="$exposure" 'BEGIN { exit !(e <= 1.3) }' ||
    { grep '✗' "$tmp/security.log" >&2; fail "exposure level $exposure is above 1.3"; }
  echo "unit OK (exposure $exposure)"
}

check_lintian() {
  need lintian
  build_package
  local rc=0
  lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 || rc=$?
  cat "$tmp/lintian.log"
  if grep -q '^E:' "$tmp/lintian.log" || [ "$rc" -ne 0 ]; then
    fail "lintian reports errors (exit $rc)"
  fi
  # The binaries are built with Debian's hardening flags (stack protector,
  # fortify, relro, bindnow); any hardening tag says one is missing.
  if grep -q 'hardening-' "$tmp/lintian.log"; then
    fail "lintian reports missing hardening: $(grep -o 'hardening-[a-z-]*' "$tmp/lintian.log" | sort -u | tr '\n' ' ')"
  fi
  echo "lintian OK (no errors, no hardening tags)"
}

check_sample_config() {
  : "${KELVO_CHECK_SAMPLE_CONFIG:?set by CTest}"
  build_package
  zcat "$tmp/root/usr/share/man/man8/kelvo-agent.8.gz" >"$tmp/kelvo-agent.8"
  "$KELVO_CHECK_SAMPLE_CONFIG" "$tmp/root/etc/kelvo/config.cfg" "$tmp/kelvo-agent.8" ||
    fail "sample config.cfg or manual page"
}

check_logger_properties() {
  : "${KELVO_CHECK_LOGGER_PROPERTIES:?set by CTest}"
  build_package
  local props=$tmp/root/etc/kelvo/logger.properties

  mkdir "$tmp/log"
  "$KELVO_CHECK_LOGGER_PROPERTIES" file "$props" "$tmp/log" || fail "logger.properties"
  local log=$tmp/log/kelvo-agent.log
  [ -f "$log" ] || fail "nothing written to kelvo-agent.log"
  # Once (no second appender on the root), stamped with date and priority;
  # DEBUG is below the INFO threshold.
  local lines
  lines=$(grep -c 'packaging check: an INFO line' "$log" || true)
  [ "$lines" -eq 1 ] || { cat "$log" >&2; fail "INFO line logged $lines times"; }
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO +packaging check: an INFO line$' "$log" ||
    { cat "$log" >&2; fail "log line lacks date, time or priority"; }
  ! grep -q 'DEBUG line' "$log" || fail "DEBUG logged at INFO"

  mkdir "$tmp/console"
  local out
  out=$("$KELVO_CHECK_LOGGER_PROPERTIES" console "$props" "$tmp/console" 2>&1) ||
    { echo "$out" >&2; fail "console variant of logger.properties"; }
  grep -q 'INFO .*packaging check: an INFO line' <<<"$out" ||
    { echo "$out" >&2; fail "console variant logs nothing to the console"; }
  echo "logger.properties OK"
}

check_man_page() {
  need groff man
  build_package
  local page=$tmp/root/usr/share/man/man8/kelvo-agent.8.gz
  [ -f "$page" ] || fail "no manual page in the package"
  local warnings
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || { echo "$warnings" >&2; fail "groff warns on kelvo-agent.8"; }
  local text
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1)
  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS 'EXIT STATUS' 'SEE ALSO'; do
    grep -q "^$section" <<<"$text" || fail "manual page lacks $section"
  done
  echo "man page OK"
}

# The unit's ExecStartPre, as the service runs it: the packaged binary, the
# command line of the unit, as an unprivileged user, with the folders the
# unit's StateDirectory= and LogsDirectory= make for that user. It lets the
# packaged files through silently, creating nothing, and stops a start on
# each kind of broken configuration, saying why. Runs in a private mount
# namespace where /etc/kelvo is the test's folder and /var/lib and /var/log
# are empty tmpfs: the host's files are not touched.
check_start_check() {
  need unshare setpriv
  [ "$(id -u)" -eq 0 ] || fail "needs root (for the mount namespace and the user switch)"
  build_package
  local command
  command=$(sed -n 's/^ExecStartPre=//p' "$tmp/root/lib/systemd/system/kelvo-agent.service")
  [ -n "$command" ] || fail "the unit has no ExecStartPre"
  command=${command/\/usr\/bin\/kelvo-agent/$tmp/root/usr/bin/kelvo-agent}
  mkdir "$tmp/etc"
  chmod 0755 "$tmp" "$tmp/root" "$tmp/etc"
  cp "$tmp/root/etc/kelvo/logger.properties" "$tmp/etc/logger.properties"

  # $1: the config.cfg to try. Prints what the check printed; returns its
  # exit status, or 112 when it left anything in the log folder.
  run_check() {
    cp "$1" "$tmp/etc/config.cfg"
    chmod 0644 "$tmp/etc/config.cfg" "$tmp/etc/logger.properties"
    unshare --mount --propagation private sh -c '
      mount --bind "$1" /etc/kelvo && mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /var/log || exit 111
      mkdir -p /var/lib/kelvo/spool /var/lib/kelvo/offline /var/log/kelvo
      chown -R 65534:65534 /var/lib/kelvo /var/log/kelvo
      chmod -R 0750 /var/lib/kelvo /var/log/kelvo
      rc=0
      setpriv --reuid=65534 --regid=65534 --clear-groups -- $2 || rc=$?
      [ -z "$(ls -A /var/log/kelvo)" ] || { echo "left in /var/log/kelvo: $(ls -A /var/log/kelvo)"; exit 112; }
      exit $rc' sh "$tmp/etc" "$command"
  }

  local out rc=0
  out=$(run_check "$tmp/root/etc/kelvo/config.cfg" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] || fail "the packaged configuration does not pass quietly (exit $rc): $out"

  local name config expected
  while IFS='|' read -r name config expected; do
    printf '%b' "$config" >"$tmp/broken.cfg"
    rc=0
    out=$(run_check "$tmp/broken.cfg" 2>&1) || rc=$?
    [ "$rc" -ne 0 ] && [ "$rc" -ne 111 ] && [ "$rc" -ne 112 ] || fail "$name: the start is not refused (exit $rc): $out"
    grep -qF "problem: $expected" <<<"$out" || fail "$name: the journal would not say why: $out"
    ! grep -q '^  \|configuration OK' <<<"$out" || fail "$name: not quiet: $out"
  done <<'CASES'
syntax error|agent_port = 1025;\nurl = "collector.example.org;\n|/etc/kelvo/config.cfg:2: parse error
wrong type|port = 443;\n|/etc/kelvo/config.cfg: port is an integer, not a string
out of range|send_interval = 0;\n|send_interval = 0 is not a number of seconds of at least 1
unreadable include|@include "/etc/kelvo/missing.cfg"\n|/etc/kelvo/config.cfg:1: @include of /etc/kelvo/missing.cfg
CASES
  echo "start check OK"
}

# Installs, reinstalls, removes and purges the package with dpkg, so the
# maintainer scripts really run. It happens in a private mount namespace
# whose /etc, /var and /usr are overlays on the host's, with the changes
# kept under $tmp, and with an empty /run so that no systemd is seen: the
# host's files, users and services stay as they are.
check_install_purge() {
  need unshare dpkg adduser
  [ "$(id -u)" -eq 0 ] || fail "needs root (for the mount namespace and dpkg)"
  build_package
  local d
  for d in etc var usr; do mkdir -p "$tmp/upper/$d" "$tmp/work/$d"; done
  if ! unshare --mount --propagation private bash -s "$tmp" "$deb" <<'INNER'; then
set -euo pipefail
tmp=$1 deb=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
for d in etc var usr; do
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/upper/$d,workdir=$tmp/work/$d" "/$d" ||
    fail "cannot mount an overlay on /$d"
done
mount -t tmpfs tmpfs /run
getent passwd kelvo >/dev/null && fail "a user kelvo exists before the install"

# "mode owner:group" of a path.
stat_of() { stat -c '%a %U:%G' "$1"; }

dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; }
[ "$(getent passwd kelvo | cut -d: -f6,7)" = /var/lib/kelvo:/usr/sbin/nologin ] ||
  fail "user kelvo: $(getent passwd kelvo)"
getent group kelvo >/dev/null || fail "no group kelvo"
for dir in /var/lib/kelvo /var/lib/kelvo/spool /var/lib/kelvo/offline /var/log/kelvo; do
  [ "$(stat_of "$dir")" = "750 kelvo:kelvo" ] || fail "$dir is $(stat_of "$dir")"
done
[ "$(stat_of /etc/kelvo/config.cfg)" = "640 root:kelvo" ] ||
  fail "config.cfg is $(stat_of /etc/kelvo/config.cfg)"
[ "$(stat_of /etc/kelvo/logger.properties)" = "644 root:root" ] ||
  fail "logger.properties is $(stat_of /etc/kelvo/logger.properties)"
[ -L /etc/systemd/system/multi-user.target.wants/kelvo-agent.service ] || fail "service not enabled"

# An upgrade keeps the administrator's settings and their modes, and gives
# the service back a log file that root came to own.
echo 'send_interval = 5;' >>/etc/kelvo/config.cfg
touch /var/log/kelvo/kelvo-agent.log
chown root:root /var/log/kelvo/kelvo-agent.log
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i over itself"; }
grep -qx 'send_interval = 5;' /etc/kelvo/config.cfg || fail "reinstall lost a change to config.cfg"
[ "$(stat -c %U:%G /var/log/kelvo/kelvo-agent.log)" = kelvo:kelvo ] ||
  fail "reinstall left the log file $(stat -c %U:%G /var/log/kelvo/kelvo-agent.log)"
[ "$(stat_of /etc/kelvo/config.cfg)" = "640 root:kelvo" ] || fail "reinstall: config.cfg is $(stat_of /etc/kelvo/config.cfg)"

# Remove keeps settings, state and user; purge takes them all.
dpkg -r kelvo-agent >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -r"; }
[ ! -e /usr/bin/kelvo-agent ] || fail "remove left the binary"
[ -f /etc/kelvo/config.cfg ] && [ -d /var/lib/kelvo ] && getent passwd kelvo >/dev/null ||
  fail "remove took settings, state or user"
dpkg -P kelvo-agent >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -P"; }
for path in /etc/kelvo/config.cfg /etc/kelvo/logger.properties /var/lib/kelvo /var/log/kelvo \
    /etc/systemd/system/multi-user.target.wants/kelvo-agent.service; do
  [ ! -e "$path" ] || fail "purge left $path"
done
! getent passwd kelvo >/dev/null || fail "purge left the user kelvo"
! getent group kelvo >/dev/null || fail "purge left the group kelvo"
INNER
    fail "install, upgrade, remove or purge"
  fi
  echo "install and purge OK"
}

# The shipped alerting rules load in Prometheus and fire as their cases say
# (tests/packaging/kelvo-agent.rules.test.yml, run on the packaged file).
# Exit status 77 (skipped) where promtool is missing.
check_prometheus_rules() {
  if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool is not installed (scripts/install-deps.sh installs prometheus); skipped"
    exit 77
  fi
  build_package
  local rules=$tmp/root/usr/share/kelvo-agent/prometheus/kelvo-agent.rules.yml
  promtool check rules "$rules" || fail "promtool rejects $rules"
  sed "s|^  - .*kelvo-agent.rules.yml\$|  - $rules|" "$KELVO_SOURCE_DIR/tests/packaging/kelvo-agent.rules.test.yml" \
    >"$tmp/rules.test.yml"
  grep -qF "  - $rules" "$tmp/rules.test.yml" || fail "the rule cases do not name the rules file"
  promtool test rules "$tmp/rules.test.yml" || fail "the alerting rules do not fire as their cases say"
  echo "prometheus rules OK"
}

case "$check" in
  contents | version | unit | start_check | lintian | sample_config | logger_properties | man_page | \
    prometheus_rules | install_purge)
    "check_$check" ;;
  *) fail "unknown check '$check'" ;;
esac
