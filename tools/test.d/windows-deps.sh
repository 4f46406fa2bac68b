#!/usr/bin/env bash
# The Windows libraries give the same results as Debian's Linux builds of
# them (tools/windows/check.sh): the MuPDF render, the image decodes, the QR
# code and the IDNA mapping, and a Schannel curl that goes through a proxy.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/tools/windows/check.sh"
