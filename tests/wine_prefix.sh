#!/bin/sh
# Makes the wine prefix $1 afresh for a test run and leaves its wine server
# and wine's own background programs running, so that each run under wine
# connects to them instead of starting them (which would keep the run's
# output pipes open until they exit). `wineserver -k` stops them.
# Usage: wine_prefix.sh PREFIX WINE WINESERVER
set -e
export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
"$3" -k 2>/dev/null || true
rm -rf "$1"
"$2" wineboot -i </dev/null >/dev/null 2>&1
"$3" -w
"$3" -p </dev/null >/dev/null 2>&1
"$2" wineboot </dev/null >/dev/null 2>&1
