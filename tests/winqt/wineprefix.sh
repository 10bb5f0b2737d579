# Sourced by the Windows program's test scripts: a throwaway Wine prefix with its own Wine
# server, made in the caller's network namespace (Wine's sockets are its server's, so the
# server must live where the test's loopback is), and removed with the server when the
# script ends. Sets WINEPREFIX; the caller's own clean-up goes in `on_exit`.
WINEPREFIX=$(mktemp -d /tmp/kf-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
on_exit() { :; }
wine_cleanup() {
    on_exit || true
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap wine_cleanup EXIT
# Made before anything runs: Wine's first-start services would otherwise hold the output of
# whatever starts first open, and whoever waits for it would never finish.
wineserver -p 120
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# Waits up to 10 s until something listens on TCP port $1 of this namespace.
await_port() {
    for _ in $(seq 100); do
        ss -ltn "sport = :$1" | grep -q LISTEN && return 0
        sleep 0.1
    done
    return 1
}

# Stores one of the program's settings as Windows keeps them: group $1, key $2, text $3.
wine_setting() {
    wine reg add "HKCU\\Software\\Kestrelfen\\Kestrelfen\\$1" /v "$2" /t REG_SZ /d "$3" /f >/dev/null 2>&1
}

# Runs "$@" as one check of the test: prints its outcome, counts a failure.
failures=0
check() {
    description=$1
    shift
    if "$@"; then
        echo "PASS: $description"
    else
        echo "FAIL: $description"
        failures=$((failures + 1))
    fi
}
