#!/bin/bash
# Installs what the build, the tests and the run command need on a Debian 12 machine, and unpacks the two
# packages that cannot be installed beside this machine's Node.js (libnode for V8) or its Boost (msgpack-cxx).
# Safe to run again: apt-get is a no-op when everything is there, the unpacked folders are reused.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
THIRD=${KV_THIRD_DIR:-$ROOT/build/third}

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config bc curl git ca-certificates
  libboost1.81-dev libboost-system1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libicu-dev zlib1g-dev uuid-dev libcrypt-dev libuv1-dev
  libpq-dev libsqlite3-dev sqlite3 libmariadb-dev libhiredis-dev librabbitmq-dev unixodbc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql redis-server rabbitmq-server mariadb-server clickhouse-server clickhouse-client
  nginx wrk
  # ODBC drivers of the cache store's sql-connection: PostgreSQL (tests, Vertica stand-in), FreeTDS (SQL Server)
  odbc-postgresql tdsodbc
  # datashaper's script daemons: Debian's python3 with Flask and RestrictedPython (a venv below)
  python3-venv python3-flask python3-restrictedpython
  # a second opinion on cron expressions in the scheduler's tests
  python3-croniter
  # the renderer: headless browser and its WebDriver server, fonts, PNG/JPEG and ZIP; the manager's PDF writer:
  # libharu and giflib (its tests read the documents back with poppler's tools)
  chromium chromium-driver fonts-liberation libpng-dev libturbojpeg0-dev libzip-dev libhpdf-dev libgif-dev poppler-utils
  # the file source plug-ins: legacy workbooks (FreeXL), XML (expat); ZIP and Boost.JSON are above;
  # test fixtures: XLSX (libxlsxwriter), legacy XLS (xlwt), 1904-dated XLSX (openpyxl), the zip command
  libfreexl-dev libexpat1-dev libxlsxwriter-dev python3-xlwt python3-openpyxl zip
  # the dataset-catalogue plug-in: CSV (libcsv); its archives are read with libzip above
  libcsv-dev
  # Prometheus text exposition of the gateway's metrics
  prometheus-cpp-dev
  # the openssl command: test certificates made at test time (wss:// client tests)
  openssl
  # directory log-in: OpenLDAP's client library, and slapd with its tools for the tests' directory
  libldap-dev slapd ldap-utils
  # the source formatter (scripts/format.sh)
  clang-format-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install: apt-get install ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# unpack_debs DIR PACKAGE...: download the packages' .deb files and unpack them into DIR (not installed).
unpack_debs() {
  local dir=$1; shift
  apt-cache show "$1" >/dev/null 2>&1 || apt-get update -qq
  mkdir -p "$dir/debs"
  (cd "$dir/debs" && apt-get download "$@" 2>&1 | grep -v 'unsandboxed' || true)
  for f in "$dir"/debs/*.deb; do dpkg-deb -x "$f" "$dir"; done
}

# V8 (Node 18's libnode): the machine's Node.js is not Debian's, so libnode-dev cannot be installed.
if [ ! -e "$THIRD/node18/usr/lib/x86_64-linux-gnu/libnode.so.108" ]; then
  echo "install: unpacking libnode108 and libnode-dev"
  rm -rf "$THIRD/node18"
  unpack_debs "$THIRD/node18" libnode108 libnode-dev
fi
# msgpack-cxx is header-only; its package depends on an older Boost than the one the build uses.
if [ ! -e "$THIRD/msgpack/usr/include/msgpack.hpp" ]; then
  echo "install: unpacking libmsgpack-cxx-dev"
  rm -rf "$THIRD/msgpack"
  unpack_debs "$THIRD/msgpack" libmsgpack-cxx-dev
fi
# The OpenAPI pages' browser assets: npm's swagger-ui-dist at a pinned version, checked against its
# published digest before anything is unpacked; the build links the five files it serves into the services.
SWAGGER_UI_VERSION=5.36.0
SWAGGER_UI_SHA512=Lt6/Kb0gXmLdiabLhvso4VdJP9V7qJWB0zh0gzeXUV3+CMOTzMmvpJRSXN7EAjfwixwmoi9ezDbLHiexC7lA9A==
if [ "$(cat "$THIRD/swagger-ui/VERSION" 2>/dev/null)" != "$SWAGGER_UI_VERSION" ]; then
  echo "install: unpacking swagger-ui-dist $SWAGGER_UI_VERSION"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "swagger-ui-dist@$SWAGGER_UI_VERSION" >/dev/null)
  tgz="$tmp/swagger-ui-dist-$SWAGGER_UI_VERSION.tgz"
  if [ "$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)" != "$SWAGGER_UI_SHA512" ]; then
    echo "install: swagger-ui-dist $SWAGGER_UI_VERSION does not match its recorded digest" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$THIRD/swagger-ui"
  mkdir -p "$THIRD/swagger-ui"
  tar -xzf "$tgz" -C "$tmp"
  for f in swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js favicon-32x32.png favicon-16x16.png \
           LICENSE NOTICE; do
    cp "$tmp/package/$f" "$THIRD/swagger-ui/"
  done
  echo "$SWAGGER_UI_VERSION" > "$THIRD/swagger-ui/VERSION"
  rm -rf "$tmp"
fi
# datashaper's interpreter: a venv of Debian's own python3 that sees the system's Flask and RestrictedPython.
DATASHAPER_VENV=${KV_DATASHAPER_VENV:-$ROOT/build/third/datashaper-venv}
if [ ! -x "$DATASHAPER_VENV/bin/python" ]; then
  echo "install: making the datashaper venv in $DATASHAPER_VENV"
  /usr/bin/python3 -m venv --system-site-packages --without-pip "$DATASHAPER_VENV"
fi
echo "install: done"
