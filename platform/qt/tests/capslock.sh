#!/usr/bin/env bash
# The Caps Lock reading under a virtual X server follows the key pressed by xdotool.
# Usage: capslock.sh <platform_capslock_probe>
set -euo pipefail
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps installs it)"; exit 1; }
done
export QT_QPA_PLATFORM=xcb
exec "$QM_SOURCE_DIR/testsupport/xvfb-run" -screen 640x480x24 "$1"
